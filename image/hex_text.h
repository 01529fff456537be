#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace picupload::image {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// Upper-case hexadecimal, zero-padded to at least `digits` digits, longer when the value needs it.
std::string HexText(std::uint64_t value, int digits);
inline std::string Hex2(std::uint64_t value) {
  return HexText(value, 2);
}
inline std::string Hex4(std::uint64_t value) {
  return HexText(value, 4);
}

// One Intel HEX data record (type 00) for program words at a word address: each word low byte
// first, at byte address 2 x word address, with its checksum and a line end.
std::string HexDataRecord(unsigned wordAddress, const std::uint16_t* words, std::size_t count);

}  // namespace picupload::image
