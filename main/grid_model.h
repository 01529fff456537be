#pragma once
// The listing grid: 8193 rows of two cells computed from the code table, so a refill costs
// nothing per cell. Row 0 is the fixed header row (shown as the view's header), column 0 the
// fixed address column.
#include <QAbstractTableModel>
#include <vector>

#include "image/code_table.h"

namespace picupload::ui {

class CodeGridModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int kRows = 8193;
  static constexpr int kColumns = 2;

  using QAbstractTableModel::QAbstractTableModel;

  // Lists the table: each entry at row address + 1, a later entry overwriting an earlier one.
  void Fill(const image::CodeTable& table);

  // The text of cell (column, row), row 0 being the header row.
  QString Cell(int column, int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  bool filled_ = false;
  image::CodeTable table_;
  std::vector<int> word_;  // per address: index of the last entry there, or -1
  std::vector<int> key_;   // per address: index of the last key entry there, or -1
};

}  // namespace picupload::ui
