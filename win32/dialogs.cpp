#include "win32/dialogs.h"

#include <commctrl.h>
#include <commdlg.h>

#include <vector>

#include "common/utf16.h"

namespace picupload::win32 {

namespace {
const std::wstring& Title() {
  static const std::wstring title = Utf16(window::kApplicationTitle);
  return title;
}
}  // namespace

std::optional<std::filesystem::path> Dialogs::OpenHexFile(const std::string& initialFolder) {
  // Long paths: the buffer takes what the system's longest path can hold.
  std::vector<wchar_t> file(32768, L'\0');
  const std::wstring folder = Utf16(initialFolder);
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  const bool folderExists =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner_;
  dialog.lpstrFilter = L"Fichier HEX\0*.hex\0";
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  // A folder that does not exist leaves the dialog on its own choice.
  dialog.lpstrInitialDir = folderExists ? folder.c_str() : nullptr;
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
                 OFN_NOCHANGEDIR | OFN_ENABLESIZING;
  if (!GetOpenFileNameW(&dialog)) return std::nullopt;
  return std::filesystem::path(std::wstring(file.data()));
}

void Dialogs::ShowMessage(const std::string& text) {
  MessageBoxW(owner_, Utf16(text).c_str(), Title().c_str(), MB_OK);
}

void Dialogs::ShowError(const std::string& text) {
  MessageBoxW(owner_, Utf16(text).c_str(), Title().c_str(), MB_OK | MB_ICONERROR);
}

bool Dialogs::Confirm(const std::string& text) {
  const std::wstring content = Utf16(text);
  // A message box with Yes and No ignores Esc and has no close button; the task dialog takes
  // both as a cancel, which is No here.
  using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  const HMODULE comctl = GetModuleHandleW(L"comctl32.dll");
  const auto taskDialog = comctl == nullptr
                              ? nullptr
                              : reinterpret_cast<TaskDialogFunction>(reinterpret_cast<void*>(
                                    GetProcAddress(comctl, "TaskDialogIndirect")));
  if (taskDialog != nullptr) {
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner_;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.dwCommonButtons = TDCBF_YES_BUTTON | TDCBF_NO_BUTTON;
    config.pszWindowTitle = L"Confirm";
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszContent = content.c_str();
    config.nDefaultButton = IDYES;
    int button = IDNO;
    if (SUCCEEDED(taskDialog(&config, &button, nullptr, nullptr))) return button == IDYES;
  }
  return MessageBoxW(owner_, content.c_str(), L"Confirm",
                     MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1) == IDYES;
}

}  // namespace picupload::win32
