#pragma once
// What the form logic needs of a toolkit: a view that shows what it is told, the boxes and the
// open dialog, and (window/ui_host.h) a way to run a task on the UI thread. The Qt window and
// the Win32 window implement these; tests use fakes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "window/code_grid.h"
#include "window/control_table.h"
#include "window/file_date.h"
#include "window/ui_host.h"

namespace picupload::window {

// Every text is UTF-8. All calls come on the UI thread.
class View {
 public:
  virtual ~View() = default;
  // A label takes the size of its new text; a status panel shows it at once.
  virtual void SetText(Control control, const std::string& text) = 0;
  virtual void SetRed(Control control, bool red) = 0;
  virtual void SetEnabled(Control control, bool enabled) = 0;
  virtual void SetVisible(Control control, bool visible) = 0;
  virtual bool Checked(Control control) = 0;
  virtual void SetChecked(Control control, bool checked) = 0;
  virtual void SetToolTip(Control control, const std::string& text) = 0;
  // The spin edit's value once its text is brought into kPortMin to kPortMax (kPortMin when it
  // is not a number), as it is when it loses the focus.
  virtual int PortNumber() = 0;
  // Sets the spin edit without telling Form::PortNumberChanged: the form knows.
  virtual void SetPortNumber(int port) = 0;
  // The gauge's percentage, repainted at once.
  virtual void SetProgress(int percent) = 0;
  // The grid's content changed.
  virtual void ShowGrid(const CodeGrid& grid) = 0;
  virtual LocaleNames Locale() = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The open dialog ("Fichier HEX", *.hex) in `initialFolder`; nothing when cancelled.
  virtual std::optional<std::filesystem::path> OpenHexFile(const std::string& initialFolder) = 0;
  // Application title, no icon, one OK button.
  virtual void ShowMessage(const std::string& text) = 0;
  // "Confirm", Yes and No, Yes the default. True only for Yes: Esc and the close button say
  // No, so a box dismissed without reading it never lets code into the bootloader region.
  virtual bool Confirm(const std::string& text) = 0;
  // The default error box: error icon, application title; `text` as ErrorBoxText made it.
  virtual void ShowError(const std::string& text) = 0;
  // The port chooser (kPortChooserTitle): `caption` above the `rows`, row `selected` selected
  // at first. The row chosen with OK or a double click; nothing when cancelled.
  virtual std::optional<std::size_t> ChoosePort(const std::string& caption,
                                                const std::vector<std::string>& rows,
                                                std::size_t selected) = 0;
};

// The message with a "." appended when its last character sorts above ".".
std::string ErrorBoxText(const std::string& message);

}  // namespace picupload::window
