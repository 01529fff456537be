#include "qt/dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/kept_texts.h"

namespace picupload::ui {

std::optional<QString> QtDialogs::OpenHexFile(QWidget* parent, const QString& initialDir) {
  const QString dir = QDir(initialDir).exists() ? initialDir : QString();
  const QString file = QFileDialog::getOpenFileName(
      parent, QString(), dir,
      QString::fromUtf8(kept::kHexFileType) + QStringLiteral(" (") +
          QString::fromUtf8(kept::kHexFilePattern) + QStringLiteral(")"));
  if (file.isEmpty()) return std::nullopt;
  return QDir::toNativeSeparators(file);
}

void QtDialogs::ShowMessage(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), text, QMessageBox::Ok,
                  parent);
  box.exec();
}

bool QtDialogs::Confirm(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(kept::kConfirmTitle), text,
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::Yes);
  // Enter takes the default; Esc and the close button answer No.
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void QtDialogs::ShowError(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kApplicationTitle), text,
                  QMessageBox::Ok, parent);
  box.exec();
}

std::optional<int> QtDialogs::ChoosePort(QWidget* parent, const QString& caption,
                                         const QStringList& rows) {
  QDialog dialog(parent);
  dialog.setWindowTitle(QString::fromUtf8(window::kPortChooserTitle));
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(caption, &dialog);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(label);
  auto* list = new QListWidget(&dialog);
  list->addItems(rows);
  list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth() + 24);
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(buttons);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  QObject::connect(list, &QListWidget::currentRowChanged, ok,
                   [ok](int row) { ok->setEnabled(row >= 0); });
  ok->setEnabled(false);
  if (!rows.isEmpty()) list->setCurrentRow(0);
  if (dialog.exec() != QDialog::Accepted || list->currentRow() < 0) return std::nullopt;
  return list->currentRow();
}

}  // namespace picupload::ui
