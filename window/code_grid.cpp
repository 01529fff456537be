/*
 * Fill copies the table and builds two per-address index vectors: one for the last entry at each
 * address, one for the last entry that starts a record. Cell reads them to build each cell's text
 * on demand.
 */
#include "window/code_grid.h"

#include "common/kept_texts.h"
#include "image/hex_text.h"

namespace picupload::window {

void CodeGrid::Fill(const image::CodeTable& table) {
  filled_ = true;
  table_ = table;
  word_.assign(kRows - 1, -1);
  key_.assign(kRows - 1, -1);
  for (std::size_t i = 0; i < table_.size(); ++i) {
    const auto& entry = table_[i];
    // There are 8192 address rows (kRows - 1), so an entry at 8192 or above is skipped.
    if (entry.address >= word_.size()) continue;
    word_[entry.address] = static_cast<int>(i);
    if (entry.startsRecord) key_[entry.address] = static_cast<int>(i);
  }
}

std::string CodeGrid::Cell(int column, int row) const {
  if (!filled_ || row < 0 || row >= kRows || column < 0 || column >= kColumns) return {};
  if (row == 0) return column == 0 ? kept::kAddressHeader : kept::kOpcodeHeader;
  const auto address = static_cast<std::size_t>(row - 1);
  if (column == 0) {
    // A record's first word shows its word count before the address, e.g. recordWords 4 at address
    // 0x10 gives "(4) 0x0010".
    if (key_[address] >= 0) {
      const auto& key = table_[static_cast<std::size_t>(key_[address])];
      return "(" + std::to_string(key.recordWords) + ") 0x" + image::Hex4(key.address);
    }
    return "  0x" + image::Hex4(static_cast<std::uint32_t>(address));
  }
  if (word_[address] < 0) return {};
  const auto& entry = table_[static_cast<std::size_t>(word_[address])];
  return "  0x" + image::Hex2(entry.high) + image::Hex2(entry.low);
}

}  // namespace picupload::window
