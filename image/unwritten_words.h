#pragma once
// What a HEX file holds beyond program memory (the configuration word, ID words, EEPROM data):
// the bootloader writes program memory only, so none of it reaches the chip, and a user who
// does not hear so believes the fuses were set.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace picupload::image {

// One word of the file above program memory, at its word address (EEPROM data: one byte per
// word, in the low byte).
struct WordBeyondProgramMemory {
  std::uint32_t address = 0;
  unsigned value = 0;
};

// Word addresses of what lies above program memory on the PIC16F876A.
inline constexpr std::uint32_t kIdWordsStart = 0x2000;
inline constexpr std::uint32_t kIdWordsEnd = 0x2003;
inline constexpr std::uint32_t kConfigurationWord = 0x2007;
inline constexpr std::uint32_t kEepromStart = 0x2100;
inline constexpr std::uint32_t kEepromEnd = 0x21FF;

// One plain sentence naming what the file holds there and that it must be set with a
// programmer ("This file also holds the configuration word 0x2007 = 0x3F32, 32 bytes of EEPROM
// data (0x2100 and up), which this upload does not write: ..."); empty when it holds nothing.
std::string UnwrittenWordsNote(std::span<const WordBeyondProgramMemory> words);

// The same in a few words, for a narrow status line ("Config/EEPROM not set", at most two kinds
// named and "+" for more: "Config/EEPROM+ not set"); empty when the file holds nothing there.
std::string UnwrittenWordsShortNote(std::span<const WordBeyondProgramMemory> words);

// The plain-words line under the refusal of code in the bootloader region: what it means and
// what to do.
std::string BootloaderRegionRefusalHelp(std::uint16_t address);

}  // namespace picupload::image
