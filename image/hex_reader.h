#pragma once
// Intel HEX (INHX8M / INHX32) into the code table, accepting only what the upload can send:
// data records for the chip's 8192-word program memory.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "image/code_table.h"
#include "image/unwritten_words.h"

namespace picupload::image {

// What a file gives: the program words the upload can send, and the words above program
// memory (configuration, ID, EEPROM), which the bootloader never writes but the user must hear of.
struct HexImage {
  CodeTable code;
  std::vector<WordBeyondProgramMemory> beyondProgramMemory;
};

// Real code in the bootloader region of a file read with the region protected; the message is
// the exact refusal, the address the last such word, so that a front end can explain it.
class BootloaderCodeRefused : public Error {
 public:
  BootloaderCodeRefused(const std::string& message, std::uint16_t address)
      : Error(message), address_(address) {}
  std::uint16_t Address() const noexcept { return address_; }

 private:
  std::uint16_t address_;
};

// A file the reader refuses with its exact message, for a cause it can name: the reason in plain
// words and what to do, for the line that front ends show under the message.
class HexFileRefused : public Error {
 public:
  HexFileRefused(const std::string& message, std::string detail)
      : Error(message), detail_(std::move(detail)) {}
  const std::string& Detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

HexImage ReadHexImage(const std::filesystem::path& path, bool protectBootloader);
HexImage ParseHexImage(std::string_view bytes, const std::string& pathText, bool protectBootloader);

// The words of the file. With `protectBootloader`, real code (a word other than 0x3FFF) at
// 0x1FA0 and above is refused. Throws Error (or one of its kinds) with the exact message on
// every rejection: HexFileRefused where the cause can be said in plain words.
CodeTable ReadHexFile(const std::filesystem::path& path, bool protectBootloader);

// The same over a file's bytes already in memory; `pathText` is used in the messages.
CodeTable ParseHexText(std::string_view bytes, const std::string& pathText, bool protectBootloader);

// 0..15 for 0-9, A-F, a-f; anything else throws ConvertError.
int HexDigitValue(char ch);
// Two hex digits from the start of the text.
int HexByte(std::string_view text);
// Four hex digits from the start of the text, most significant first.
int HexWord(std::string_view text);

}  // namespace picupload::image
