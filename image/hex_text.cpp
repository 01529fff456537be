/*
 * Formats numbers as upper-case hex and builds Intel HEX data records for program words, with the
 * checksum that ZeroSumChecksum computes over the record's bytes.
 */
#include "image/hex_text.h"

#include <vector>

#include "common/checksum.h"

namespace picupload::image {

std::string HexText(std::uint64_t value, int digits) {
  std::string text;
  // The do-while emits at least one digit, so zero gives "0" before padding; 0x3F with 4 digits
  // gives "3F", then "003F".
  do {
    text.insert(text.begin(), kHexDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (static_cast<int>(text.size()) < digits)
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  return text;
}

std::string HexDataRecord(unsigned wordAddress, const std::uint16_t* words, std::size_t count) {
  // Only bits 0 to 15 of this reach the record: word 0x1000 gives byte address 0x2000, written 20
  // then 00.
  const unsigned byteAddress = wordAddress * 2;
  // The record's bytes as written: count, address, type 00, then each word low byte first.
  std::vector<std::uint8_t> record = {static_cast<std::uint8_t>(count * 2),
                                      static_cast<std::uint8_t>(byteAddress >> 8),
                                      static_cast<std::uint8_t>(byteAddress & 0xFF), 0x00};
  for (std::size_t k = 0; k < count; ++k) {
    record.push_back(static_cast<std::uint8_t>(words[k] & 0xFFu));
    record.push_back(static_cast<std::uint8_t>(words[k] >> 8));
  }
  std::string line = ":";
  for (const std::uint8_t byte : record) line += Hex2(byte);
  // The checksum covers count, address, type and data, and follows the last data byte.
  return line + Hex2(ZeroSumChecksum(record)) + "\n";
}

}  // namespace picupload::image
