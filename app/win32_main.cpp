// picupload: the window, on the Win32 API.
#include <windows.h>

#include <commctrl.h>

#include <exception>

#include "common/executable_path.h"
#include "common/utf16.h"
#include "win32/dialogs.h"
#include "win32/main_window.h"
#include "window/control_table.h"

namespace {

int RunWindow(int show) {
  picupload::win32::Dialogs dialogs;
  picupload::win32::MainWindow window(dialogs, picupload::ExecutablePath());
  dialogs.SetOwner(window.Handle());
  window.QuitOnDestroy();
  window.Show(show);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Tab and the arrow keys move between the controls, as in a dialog.
    if (IsDialogMessageW(window.Handle(), &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int show) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES |
                                                     ICC_PROGRESS_CLASS | ICC_BAR_CLASSES |
                                                     ICC_UPDOWN_CLASS};
  InitCommonControlsEx(&controls);
  try {
    return RunWindow(show);
  } catch (const std::exception& e) {
    // The window could not be built (its own path unknown, no memory): say why rather than
    // vanish.
    MessageBoxW(nullptr, picupload::Utf16(e.what()).c_str(),
                picupload::Utf16(picupload::window::kApplicationTitle).c_str(),
                MB_OK | MB_ICONERROR);
    return 1;
  }
}
