/*
 * Turns the words a HEX file holds above program memory into notes for the user. Classify sorts
 * them into the configuration word and counts of distinct ID, EEPROM and other addresses.
 * UnwrittenWordsNote renders those as a full sentence and UnwrittenWordsShortNote as a status-line
 * tag. BootloaderRegionRefusalHelp gives the help line under a refusal of code in the protected
 * region.
 */
#include "image/unwritten_words.h"

#include <algorithm>

#include "image/code_table.h"
#include "image/hex_text.h"

namespace picupload::image {

namespace {

// Singular only for exactly one: Count(1, ...) gives "1 byte", Count(0, ...) gives "0 bytes".
std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Joins as English does: ["a", "b", "c"] gives "a, b and c", one part stands alone, and no parts
// give an empty string.
std::string JoinedAsList(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += (i + 1 == parts.size()) ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

// What lies above program memory, by kind; each address counted once.
struct Unwritten {
  // Points into the caller's span, so it is good only while those words live; it stays null when
  // no word is at 0x2007.
  const WordBeyondProgramMemory* configuration = nullptr;
  std::size_t ids = 0, eeprom = 0, other = 0;
};

Unwritten Classify(std::span<const WordBeyondProgramMemory> words) {
  Unwritten found;
  std::vector<std::uint32_t> ids, eeprom, other;
  for (const WordBeyondProgramMemory& word : words) {
    if (word.address == kConfigurationWord) {
      // The last word a file gives for an address is the one a programmer would write.
      found.configuration = &word;
    } else if (word.address >= kIdWordsStart && word.address <= kIdWordsEnd) {
      ids.push_back(word.address);
    } else if (word.address >= kEepromStart && word.address <= kEepromEnd) {
      eeprom.push_back(word.address);
    } else {
      other.push_back(word.address);
    }
  }
  // Sorting and then unique drops repeated addresses, so a file that gives 0x2100 twice counts one
  // EEPROM byte.
  for (auto* list : {&ids, &eeprom, &other}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  found.ids = ids.size();
  found.eeprom = eeprom.size();
  found.other = other.size();
  return found;
}

}  // namespace

std::string UnwrittenWordsNote(std::span<const WordBeyondProgramMemory> words) {
  if (words.empty()) return "";
  const Unwritten found = Classify(words);
  std::vector<std::string> parts;
  if (found.configuration != nullptr)
    parts.push_back("the configuration word 0x2007 = 0x" + Hex4(found.configuration->value));
  if (found.ids != 0)
    parts.push_back(Count(found.ids, "ID word", "ID words") + " (0x2000 to 0x2003)");
  if (found.eeprom != 0)
    parts.push_back(Count(found.eeprom, "byte", "bytes") + " of EEPROM data (0x2100 and up)");
  if (found.other != 0)
    parts.push_back(Count(found.other, "other word", "other words") + " above program memory");
  // "it" is used only when one kind is named and that kind covers at most one address: the
  // configuration word alone, or "1 ID word". "2 ID words" alone, or any two kinds, take "them".
  const bool one = parts.size() == 1 && found.ids <= 1 && found.eeprom <= 1 && found.other <= 1;
  return "This file also holds " + JoinedAsList(parts) +
         ", which this upload does not write: the bootloader writes program memory only (0x0000 "
         "to 0x1FFF), so the chip keeps what it has there. " +
         (one ? "Set it with a programmer if it must change."
              : "Set them with a programmer if they must change.");
}

std::string UnwrittenWordsShortNote(std::span<const WordBeyondProgramMemory> words) {
  if (words.empty()) return "";
  const Unwritten found = Classify(words);
  // The most common first; the status panel holds two names, and "+" says that the tooltip's
  // sentence names more.
  std::vector<const char*> kinds;
  if (found.configuration != nullptr) kinds.push_back("Config");
  if (found.eeprom != 0) kinds.push_back("EEPROM");
  if (found.ids != 0) kinds.push_back("ID");
  if (found.other != 0) kinds.push_back("more");
  // kinds is never empty here: every word falls into one of the four branches of Classify, so a
  // non-empty span adds at least one kind.
  std::string text = kinds[0];
  if (kinds.size() > 1) text += std::string("/") + kinds[1];
  // With Config, EEPROM and ID found, this gives "Config/EEPROM+ not set"; the third kind shows
  // only as "+".
  if (kinds.size() > 2) text += "+";
  return text + " not set";
}

// The address is the one carried by BootloaderCodeRefused; the closing hint names kBootloaderStart
// as the limit to stay below.
std::string BootloaderRegionRefusalHelp(std::uint16_t address) {
  return "The file has code at 0x" + Hex4(address) +
         ", inside the bootloader's region (0x1FA0 to 0x1FFF), which is protected so that the "
         "bootloader is not overwritten; nothing was sent. If the file is meant to replace the "
         "bootloader, untick \"Do not erase bootloader address space\" in the window or pass "
         "--erase-bootloader; otherwise move that code below 0x" +
         Hex4(kBootloaderStart) + ".";
}

}  // namespace picupload::image
