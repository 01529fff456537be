#pragma once
// The firmware image: one entry per 14-bit program word, in HEX file order, grouped in runs
// that each start at the first word of a HEX data record (one run per record, one code frame
// per run).
#include <cstdint>
#include <vector>

namespace picupload::image {

// The two bytes stay apart, as the HEX file and the code frame carry them.
struct ProgramWord {
  std::uint16_t address = 0;     // word address
  std::uint8_t high = 0;         // high byte of the word (0x00..0x3F)
  std::uint8_t low = 0;          // low byte of the word
  bool startsRecord = false;     // first word of its HEX record
  std::int32_t recordWords = 0;  // where startsRecord: the record's word count; 0 elsewhere
};

using CodeTable = std::vector<ProgramWord>;

// First word of the bootloader resident at the top of program memory.
inline constexpr std::uint16_t kBootloaderStart = 0x1FA0;
// Last word of the chip's program memory.
inline constexpr std::uint16_t kProgramMemoryEnd = 0x1FFF;
// The value of an erased word.
inline constexpr unsigned kErasedWord = 0x3FFF;

inline unsigned WordValue(const ProgramWord& entry) {
  return entry.high * 256u + entry.low;
}

// Sum of high + low over every entry, the two bytes added as separate numbers.
std::uint32_t CodeChecksum(const CodeTable& table);

// Whether any entry lies in the bootloader region, whatever its value.
bool ReachesBootloader(const CodeTable& table);

}  // namespace picupload::image
