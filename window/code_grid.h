#pragma once
// The listing grid's texts, computed from the code table once for every view: 8193 rows of two
// cells, row 0 the fixed header row, column 0 the fixed address column. No per-cell storage, so
// a refill costs nothing per cell.
#include <string>
#include <vector>

#include "image/code_table.h"

namespace picupload::window {

class CodeGrid {
 public:
  static constexpr int kRows = 8193;
  static constexpr int kColumns = 2;

  // Lists the table: each entry at row address + 1, a later entry overwriting an earlier one.
  void Fill(const image::CodeTable& table);

  // The text of cell (column, row); every cell is empty until the first Fill.
  std::string Cell(int column, int row) const;

 private:
  bool filled_ = false;
  image::CodeTable table_;
  std::vector<int> word_;  // per address: index of the last entry there, or -1
  std::vector<int> key_;   // per address: index of the last key entry there, or -1
};

}  // namespace picupload::window
