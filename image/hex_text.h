#pragma once
#include <cstdint>
#include <string>

namespace picupload::image {

// Upper-case hexadecimal, zero-padded to at least `digits` digits, longer when the value needs it.
std::string HexText(std::uint64_t value, int digits);
inline std::string Hex2(std::uint64_t value) {
  return HexText(value, 2);
}
inline std::string Hex4(std::uint64_t value) {
  return HexText(value, 4);
}

}  // namespace picupload::image
