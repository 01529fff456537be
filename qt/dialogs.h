#pragma once
// The boxes and the open dialog in Qt, behind a seam that tests replace.
#include <QString>
#include <QStringList>
#include <optional>

#include "window/control_table.h"

class QWidget;

namespace picupload::ui {

using window::kApplicationTitle;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen file, or nothing when the user cancelled.
  virtual std::optional<QString> OpenHexFile(QWidget* parent, const QString& initialDir) = 0;
  // Application title, no icon, one OK button.
  virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
  // "Confirm", Yes and No, Yes the default. True only for Yes: Esc and the close button say
  // No, so a box dismissed without reading it never lets code into the bootloader region.
  virtual bool Confirm(QWidget* parent, const QString& text) = 0;
  // The default error box: error icon, application title; `text` as ErrorBoxText made it.
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  // The port chooser: `caption` above the `rows`, row `selected` selected at first; the row
  // chosen, nothing when cancelled.
  virtual std::optional<int> ChoosePort(QWidget* parent, const QString& caption,
                                        const QStringList& rows, int selected) = 0;
};

class QtDialogs final : public Dialogs {
 public:
  std::optional<QString> OpenHexFile(QWidget* parent, const QString& initialDir) override;
  void ShowMessage(QWidget* parent, const QString& text) override;
  bool Confirm(QWidget* parent, const QString& text) override;
  void ShowError(QWidget* parent, const QString& text) override;
  std::optional<int> ChoosePort(QWidget* parent, const QString& caption, const QStringList& rows,
                                int selected) override;
};

}  // namespace picupload::ui
