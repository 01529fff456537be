/*
 * Serves the form's CodeGrid to a table view, read-only, holding only a reference and reading
 * cells on demand; grid row 0 feeds the horizontal header and the data rows are shifted up by one.
 * Refresh resets the model so views re-read the whole grid after it changes.
 */
#include "qt/grid_model.h"

#include <QApplication>
#include <QPalette>

namespace picupload::ui {

void CodeGridModel::Refresh() {
  beginResetModel();
  endResetModel();
}

int CodeGridModel::rowCount(const QModelIndex& parent) const {
  // Grid row 0 is the header, so the view sees one row fewer.
  return parent.isValid() ? 0 : window::CodeGrid::kRows - 1;
}

int CodeGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : window::CodeGrid::kColumns;
}

QVariant CodeGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DisplayRole)
    return QString::fromStdString(grid_.Cell(index.column(), index.row() + 1));
  if (role == Qt::BackgroundRole && index.column() == 0)
    return QApplication::palette().brush(QPalette::Button);
  return {};
}

QVariant CodeGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
    return QString::fromStdString(grid_.Cell(section, 0));
  if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

Qt::ItemFlags CodeGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // Read-only; the fixed column cannot be selected.
  if (index.column() == 0) return Qt::ItemIsEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

}  // namespace picupload::ui
