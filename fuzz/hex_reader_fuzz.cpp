// Any bytes as a HEX file: the reader returns a table the chip can take, or one of its messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/error.h"
#include "image/hex_reader.h"

namespace {

using picupload::image::CodeTable;
using picupload::image::kBootloaderStart;
using picupload::image::kErasedWord;
using picupload::image::kProgramMemoryEnd;

// The path text handed to the parser; each file-level message begins with it, so IsReaderMessage
// can match those messages exactly.
const std::string kPath = "fuzz.hex";

// True only for texts the reader throws. Line-numbered refusals match by prefix and whole-file
// refusals by equality. The hex conversion message matches at both ends, since the bad character
// sits in the middle. The bootloader refusal matches by prefix because the address follows.
bool IsReaderMessage(const std::string& m) {
  auto starts = [&](const std::string& p) { return m.compare(0, p.size(), p) == 0; };
  auto ends = [&](const std::string& s) {
    return m.size() >= s.size() && m.compare(m.size() - s.size(), s.size(), s) == 0;
  };
  return starts(kPath + " is not an HEX file at line : ") ||
         starts(kPath + " is not an HEX file (checksum issue) at line : ") ||
         m == kPath + " is not an HEX file (Code issue) !" ||
         m == kPath + " is not an INHX32 or INHX8  HEX file (IREC issue) !" ||
         m == kPath + " is not an HEX file (no end of file record) !" ||
         (starts("''$") && ends("'' is not a valid integer value")) ||
         starts(
             "Erreur fatale, code valide (<>0x3FFF) dans la section du bootloader, adresse : 0x");
}

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every entry lies in program memory and keeps a 14-bit high byte. With protection on, each word
// from kBootloaderStart up must be exactly 0x3FFF.
void CheckTable(const CodeTable& table, bool protectBootloader) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& e = table[i];
    Check(e.address <= kProgramMemoryEnd);
    Check(e.high <= 0x3F);
    if (protectBootloader && e.address >= kBootloaderStart)
      Check(picupload::image::WordValue(e) == kErasedWord);
    // A record's count is one byte, so a run holds at most 255 / 2 = 127 words; a record of 0 or 1
    // bytes adds no entry at all.
    Check(e.startsRecord ? (e.recordWords >= 1 && e.recordWords <= 127) : e.recordWords == 0);
    if (!e.startsRecord) {
      Check(i > 0);
      // A run is contiguous: a record of 3 words at 0x0010 gives 0x0010, 0x0011, 0x0012.
      Check(e.address == table[i - 1].address + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Each input is parsed both ways, since without protection the bootloader words are kept rather
  // than refused.
  for (const bool protectBootloader : {true, false}) {
    try {
      CheckTable(picupload::image::ParseHexText(bytes, kPath, protectBootloader),
                 protectBootloader);
    } catch (const picupload::Error& e) {
      // A message the reader does not produce aborts the run, just as a broken table does.
      Check(IsReaderMessage(e.what()));
    }
  }
  return 0;
}
