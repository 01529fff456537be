#include "image/unwritten_words.h"

#include <algorithm>

#include "image/code_table.h"
#include "image/hex_text.h"

namespace picupload::image {

namespace {

std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string JoinedAsList(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += (i + 1 == parts.size()) ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

}  // namespace

std::string UnwrittenWordsNote(std::span<const WordBeyondProgramMemory> words) {
  if (words.empty()) return "";
  // The last word a file gives for an address is the one a programmer would write.
  const WordBeyondProgramMemory* configuration = nullptr;
  std::vector<std::uint32_t> ids, eeprom, other;
  for (const WordBeyondProgramMemory& word : words) {
    if (word.address == kConfigurationWord) {
      configuration = &word;
    } else if (word.address >= kIdWordsStart && word.address <= kIdWordsEnd) {
      ids.push_back(word.address);
    } else if (word.address >= kEepromStart && word.address <= kEepromEnd) {
      eeprom.push_back(word.address);
    } else {
      other.push_back(word.address);
    }
  }
  for (auto* list : {&ids, &eeprom, &other}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  std::vector<std::string> parts;
  if (configuration != nullptr)
    parts.push_back("the configuration word 0x2007 = 0x" + Hex4(configuration->value));
  if (!ids.empty())
    parts.push_back(Count(ids.size(), "ID word", "ID words") + " (0x2000 to 0x2003)");
  if (!eeprom.empty())
    parts.push_back(Count(eeprom.size(), "byte", "bytes") + " of EEPROM data (0x2100 and up)");
  if (!other.empty())
    parts.push_back(Count(other.size(), "other word", "other words") + " above program memory");
  return "This file also holds " + JoinedAsList(parts) +
         ", which this upload does not write: the bootloader writes program memory only (0x0000 "
         "to 0x1FFF), so the chip keeps what it has there. Set them with a programmer if they "
         "must change.";
}

std::string BootloaderRegionRefusalHelp(std::uint16_t address) {
  return "The file has code at 0x" + Hex4(address) +
         ", inside the bootloader's region (0x1FA0 to 0x1FFF), which is protected so that the "
         "bootloader is not overwritten; nothing was sent. If the file is meant to replace the "
         "bootloader, untick \"Do not erase bootloader address space\" in the window or pass "
         "--erase-bootloader; otherwise move that code below 0x" +
         Hex4(kBootloaderStart) + ".";
}

}  // namespace picupload::image
