#pragma once
// The listing grid as a Qt model over the form's CodeGrid: row 0 of the grid is the view's
// header, column 0 the fixed address column.
#include <QAbstractTableModel>

#include "window/code_grid.h"

namespace picupload::ui {

class CodeGridModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit CodeGridModel(const window::CodeGrid& grid, QObject* parent = nullptr)
      : QAbstractTableModel(parent), grid_(grid) {}

  // The grid's content changed.
  void Refresh();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  const window::CodeGrid& grid_;
};

}  // namespace picupload::ui
