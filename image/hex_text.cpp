#include "image/hex_text.h"

namespace picupload::image {

std::string HexText(std::uint64_t value, int digits) {
  std::string text;
  do {
    text.insert(text.begin(), kHexDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (static_cast<int>(text.size()) < digits)
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  return text;
}

std::string HexDataRecord(unsigned wordAddress, const std::uint16_t* words, std::size_t count) {
  const unsigned byteAddress = wordAddress * 2;
  unsigned sum = static_cast<unsigned>(count * 2) + (byteAddress >> 8) + (byteAddress & 0xFF);
  std::string line = ":" + Hex2(count * 2) + Hex4(byteAddress) + "00";
  for (std::size_t k = 0; k < count; ++k) {
    const unsigned low = words[k] & 0xFFu, high = words[k] >> 8;
    line += Hex2(low) + Hex2(high);
    sum += low + high;
  }
  return line + Hex2((0x100 - (sum & 0xFF)) & 0xFF) + "\n";
}

}  // namespace picupload::image
