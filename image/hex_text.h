#pragma once
#include <string>

namespace picupload::image {

// Upper-case hexadecimal, zero-padded to at least `digits` digits, longer when the value needs it.
std::string HexText(unsigned long value, int digits);
inline std::string Hex2(unsigned long value) {
  return HexText(value, 2);
}
inline std::string Hex4(unsigned long value) {
  return HexText(value, 4);
}

}  // namespace picupload::image
