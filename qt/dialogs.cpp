#include "qt/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace picupload::ui {

std::optional<QString> QtDialogs::OpenHexFile(QWidget* parent, const QString& initialDir) {
  const QString dir = QDir(initialDir).exists() ? initialDir : QString();
  const QString file =
      QFileDialog::getOpenFileName(parent, QString(), dir, QStringLiteral("Fichier HEX (*.hex)"));
  if (file.isEmpty()) return std::nullopt;
  return QDir::toNativeSeparators(file);
}

void QtDialogs::ShowMessage(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), text, QMessageBox::Ok,
                  parent);
  box.exec();
}

bool QtDialogs::Confirm(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), text,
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

}  // namespace picupload::ui
