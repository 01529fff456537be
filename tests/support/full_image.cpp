/*
 * Builds an Intel HEX text of generated program words, and reads this process's resident memory.
 */
#include "tests/support/full_image.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "image/code_table.h"
#include "image/hex_text.h"

namespace picupload::support {

std::string FullMemoryHex(int wordsPerRecord) {
  std::string text = ":020000040000FA\n";
  std::vector<std::uint16_t> words(image::kBootloaderStart);
  for (unsigned word = 0; word < words.size(); ++word)
    words[word] = static_cast<std::uint16_t>((word * 0x9E5u + 0x123u) & 0x3FFFu);
  for (unsigned word = 0; word < words.size();) {
    // The last record takes only the words left when `wordsPerRecord` does not divide the total.
    const unsigned count = std::min<unsigned>(static_cast<unsigned>(wordsPerRecord),
                                              static_cast<unsigned>(words.size()) - word);
    text += image::HexDataRecord(word, &words[word], count);
    word += count;
  }
  return text + ":00000001FF\n";
}

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  // The second field of statm is resident pages, each counted here as 4 KB.
  return resident * 4;
}

}  // namespace picupload::support
