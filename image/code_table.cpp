/*
 * Sums and scans over the code table: CodeChecksum adds each entry's high and low bytes as
 * separate numbers, and ReachesBootloader reports whether any address is at or past
 * kBootloaderStart.
 */
#include "image/code_table.h"

#include <algorithm>

namespace picupload::image {

std::uint32_t CodeChecksum(const CodeTable& table) {
  std::uint32_t sum = 0;
  for (const ProgramWord& entry : table) sum += std::uint32_t{entry.high} + entry.low;
  return sum;
}

bool ReachesBootloader(const CodeTable& table) {
  return std::any_of(table.begin(), table.end(),
                     [](const ProgramWord& e) { return e.address >= kBootloaderStart; });
}

}  // namespace picupload::image
