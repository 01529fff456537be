#pragma once
// The firmware image: one entry per 14-bit program word, in HEX file order, grouped in runs
// that each start with a key entry (one run per HEX data record).
#include <cstdint>
#include <vector>

namespace picupload::image {

struct TCodeStruc {
  std::uint16_t Adresse = 0;  // word address
  std::uint8_t Data0 = 0;     // high byte of the word (0x00..0x3F)
  std::uint8_t Data1 = 0;     // low byte of the word
  bool KeyAdress = false;     // first word of its HEX record
  std::int32_t Nbopcode = 0;  // on a key entry, the record's word count; 0 elsewhere
};

using TTCodeStruc = std::vector<TCodeStruc>;

// First word of the bootloader resident at the top of program memory.
inline constexpr std::uint16_t BootloaderStart = 0x1FA0;
// Last word of the chip's program memory.
inline constexpr std::uint16_t ProgramMemoryEnd = 0x1FFF;
// The value of an erased word.
inline constexpr unsigned ErasedWord = 0x3FFF;

inline unsigned WordValue(const TCodeStruc& entry) {
  return entry.Data0 * 256u + entry.Data1;
}

// Sum of Data0 + Data1 over every entry, the two bytes added as separate numbers.
std::uint32_t CodeChecksum(const TTCodeStruc& table);

// Whether any entry lies in the bootloader region, whatever its value.
bool ReachesBootloader(const TTCodeStruc& table);

}  // namespace picupload::image
