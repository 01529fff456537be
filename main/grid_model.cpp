/*
 * A read-only Qt table model that lists program words by address: column 0 holds the address,
 * marked with the record's word count where a record starts, and column 1 holds the opcode. Fill
 * copies the table and indexes it by address, and Cell builds every text from that index. Cell
 * treats row 0 as the header, so data shifts its rows by one and headerData asks for row 0.
 */
#include "main/grid_model.h"

#include <QApplication>
#include <QPalette>

#include "image/hex_text.h"

namespace picupload::ui {

namespace {
QString Text(const std::string& text) {
  return QString::fromStdString(text);
}
}  // namespace

void CodeGridModel::Fill(const image::CodeTable& table) {
  beginResetModel();
  filled_ = true;
  table_ = table;
  // Both vectors map an address to its table index, with -1 for none, one slot per displayed row.
  word_.assign(kRows - 1, -1);
  key_.assign(kRows - 1, -1);
  for (std::size_t i = 0; i < table_.size(); ++i) {
    const auto& entry = table_[i];
    // Addresses past the grid are not shown; a later entry at the same address overwrites an
    // earlier one.
    if (entry.address >= word_.size()) continue;
    word_[entry.address] = static_cast<int>(i);
    if (entry.startsRecord) key_[entry.address] = static_cast<int>(i);
  }
  endResetModel();
}

QString CodeGridModel::Cell(int column, int row) const {
  if (!filled_ || row < 0 || row >= kRows || column < 0 || column >= kColumns) return {};
  if (row == 0) return column == 0 ? QStringLiteral("  Address") : QStringLiteral("  Opcode");
  const auto address = static_cast<std::size_t>(row - 1);
  if (column == 0) {
    if (key_[address] >= 0) {
      const auto& key = table_[static_cast<std::size_t>(key_[address])];
      // For a record of 8 words, the first row of the record reads "(8) 0x" followed by its
      // address.
      return QStringLiteral("(") + QString::number(key.recordWords) + QStringLiteral(") 0x") +
             Text(image::Hex4(key.address));
    }
    return QStringLiteral("  0x") + Text(image::Hex4(address));
  }
  // An address the table does not fill shows an empty opcode cell.
  if (word_[address] < 0) return {};
  const auto& entry = table_[static_cast<std::size_t>(word_[address])];
  // The high byte's text comes before the low byte's, so the cell shows the whole word.
  return QStringLiteral("  0x") + Text(image::Hex2(entry.high) + image::Hex2(entry.low));
}

int CodeGridModel::rowCount(const QModelIndex& parent) const {
  // A flat table: no index has children.
  return parent.isValid() ? 0 : kRows - 1;
}

int CodeGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant CodeGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  // Cell's row 0 is the header, so model row 0 is Cell row 1.
  if (role == Qt::DisplayRole) return Cell(index.column(), index.row() + 1);
  if (role == Qt::BackgroundRole && index.column() == 0)
    return QApplication::palette().brush(QPalette::Button);
  return {};
}

QVariant CodeGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return Cell(section, 0);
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
