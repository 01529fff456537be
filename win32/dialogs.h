#pragma once
// The boxes and the open dialog of the Win32 window: message boxes, the confirmation as a
// task dialog (so that Esc and the close button can answer No), GetOpenFileNameW, and the port
// chooser as a dialog built in memory (the program carries no dialog resources).
#include <windows.h>

#include "window/view.h"

namespace picupload::win32 {

class Dialogs final : public window::Dialogs {
 public:
  // The window the boxes belong to.
  void SetOwner(HWND owner) { owner_ = owner; }

  std::optional<std::filesystem::path> OpenHexFile(const std::string& initialFolder) override;
  void ShowMessage(const std::string& text) override;
  bool Confirm(const std::string& text) override;
  void ShowError(const std::string& text) override;
  std::optional<std::size_t> ChoosePort(const std::string& caption,
                                        const std::vector<std::string>& rows,
                                        std::size_t selected) override;

 private:
  HWND owner_ = nullptr;
};

}  // namespace picupload::win32
