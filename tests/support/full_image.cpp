#include "tests/support/full_image.h"

#include <fstream>

#include "image/code_table.h"
#include "image/hex_text.h"

namespace picupload::support {

std::string FullMemoryHex(int wordsPerRecord) {
  std::string text = ":020000040000FA\n";
  for (unsigned word = 0; word < image::BootloaderStart;) {
    const unsigned count =
        std::min<unsigned>(static_cast<unsigned>(wordsPerRecord), image::BootloaderStart - word);
    const unsigned byteAddress = word * 2;
    unsigned sum = count * 2 + (byteAddress >> 8) + (byteAddress & 0xFF);
    std::string line = ":" + image::Hex2(count * 2) + image::Hex4(byteAddress) + "00";
    for (unsigned k = 0; k < count; ++k) {
      const unsigned value = ((word + k) * 0x9E5u + 0x123u) & 0x3FFFu;
      line += image::Hex2(value & 0xFF) + image::Hex2(value >> 8);
      sum += (value & 0xFF) + (value >> 8);
    }
    text += line + image::Hex2((0x100 - (sum & 0xFF)) & 0xFF) + "\n";
    word += count;
  }
  return text + ":00000001FF\n";
}

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

}  // namespace picupload::support
