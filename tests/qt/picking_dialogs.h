#pragma once
// Dialogs that pick one given file and agree to everything, keeping the last box's text: for
// running the window unattended (screenshots, benchmarks).
#include "qt/dialogs.h"

namespace picupload::support {

class PickingDialogs final : public ui::Dialogs {
 public:
  explicit PickingDialogs(QString file) : file_(std::move(file)) {}
  std::optional<QString> OpenHexFile(QWidget*, const QString&) override { return file_; }
  void ShowMessage(QWidget*, const QString& text) override { last = text; }
  bool Confirm(QWidget*, const QString&) override { return true; }
  void ShowError(QWidget*, const QString& text) override { last = text; }
  std::optional<int> ChoosePort(QWidget*, const QString&, const QStringList&, int) override {
    return std::nullopt;
  }
  QString last;

 private:
  QString file_;
};

}  // namespace picupload::support
