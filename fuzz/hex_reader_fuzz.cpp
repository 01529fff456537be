// Any bytes as a HEX file: the reader returns a table the chip can take, or one of its messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "image/error.h"
#include "image/hex_reader.h"

namespace {

using picupload::image::BootloaderStart;
using picupload::image::ErasedWord;
using picupload::image::ProgramMemoryEnd;
using picupload::image::TTCodeStruc;

const std::string kPath = "fuzz.hex";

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

void CheckTable(const TTCodeStruc& table, bool keepBootloader) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& e = table[i];
    Check(e.Adresse <= ProgramMemoryEnd);
    Check(e.Data0 <= 0x3F);
    if (keepBootloader && e.Adresse >= BootloaderStart)
      Check(picupload::image::WordValue(e) == ErasedWord);
    Check(e.KeyAdress ? (e.Nbopcode >= 1 && e.Nbopcode <= 127) : e.Nbopcode == 0);
    if (!e.KeyAdress) {
      Check(i > 0);
      Check(e.Adresse == table[i - 1].Adresse + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const bool keepBootloader : {true, false}) {
    try {
      CheckTable(picupload::image::ParseHexText(bytes, kPath, keepBootloader), keepBootloader);
    } catch (const picupload::image::Error& e) {
      Check(IsReaderMessage(e.what()));
    }
  }
  return 0;
}
