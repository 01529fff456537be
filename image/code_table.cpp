#include "image/code_table.h"

#include <algorithm>

namespace picupload::image {

std::uint32_t CodeChecksum(const TTCodeStruc& table) {
  std::uint32_t sum = 0;
  for (const TCodeStruc& entry : table) sum += std::uint32_t{entry.Data0} + entry.Data1;
  return sum;
}

bool ReachesBootloader(const TTCodeStruc& table) {
  return std::any_of(table.begin(), table.end(),
                     [](const TCodeStruc& e) { return e.Adresse >= BootloaderStart; });
}

}  // namespace picupload::image
