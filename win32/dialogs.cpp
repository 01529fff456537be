#include "win32/dialogs.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <vector>

#include "common/kept_texts.h"
#include "common/utf16.h"

namespace picupload::win32 {

namespace {

// A key held down since before a box appeared repeats into it, and the box's default button
// takes the repeats: the box would close unread, and a held Enter would answer Yes to the
// bootloader question. While a box runs on this thread, a key message whose key was already
// down (bit 30 of its lParam) is dropped before the box's dialog manager sees it; the arrows and
// page keys still repeat, to move through the chooser's list.
class HeldKeyGuard {
 public:
  HeldKeyGuard() : hook_(SetWindowsHookExW(WH_MSGFILTER, &Filter, nullptr, GetCurrentThreadId())) {}
  ~HeldKeyGuard() {
    if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
  }
  HeldKeyGuard(const HeldKeyGuard&) = delete;
  HeldKeyGuard& operator=(const HeldKeyGuard&) = delete;

 private:
  static LRESULT CALLBACK Filter(int code, WPARAM wParam, LPARAM lParam) {
    if (code == MSGF_DIALOGBOX || code == MSGF_MESSAGEBOX) {
      const auto* message = reinterpret_cast<const MSG*>(lParam);
      const bool key = message->message == WM_KEYDOWN || message->message == WM_SYSKEYDOWN ||
                       message->message == WM_CHAR;
      // Page Up, Page Down, End, Home and the four arrows: VK_PRIOR to VK_DOWN.
      const bool navigation = message->message == WM_KEYDOWN && message->wParam >= VK_PRIOR &&
                              message->wParam <= VK_DOWN;
      if (key && !navigation && (message->lParam & (LPARAM{1} << 30)) != 0) return TRUE;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }
  HHOOK hook_;
};

const std::wstring& Title() {
  static const std::wstring title = Utf16(window::kApplicationTitle);
  return title;
}

// A dialog template in memory, in dialog units: the header, then each item DWORD-aligned.
class DialogTemplate {
 public:
  DialogTemplate(DWORD style, short width, short height, const std::wstring& title) {
    Dword(style | DS_SETFONT);
    Dword(0);  // extended style
    countAt_ = words_.size();
    Word(0);  // items, counted as they are added
    for (short value : {short{0}, short{0}, width, height}) Word(static_cast<WORD>(value));
    Word(0);  // no menu
    Word(0);  // the dialog class
    Text(title);
    Word(8);  // points
    Text(L"MS Shell Dlg");
  }
  // `kind` is a predefined class: 0x0080 button, 0x0082 static, 0x0083 list box.
  void Add(DWORD style, short x, short y, short width, short height, WORD id, WORD kind,
           const std::wstring& text = L"") {
    if (words_.size() % 2 != 0) Word(0);
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    for (short value : {x, y, width, height}) Word(static_cast<WORD>(value));
    Word(id);
    Word(0xFFFF);
    Word(kind);
    Text(text);
    Word(0);  // no creation data
    ++words_[countAt_];
  }
  const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void Word(WORD value) { words_.push_back(value); }
  void Dword(DWORD value) {
    Word(LOWORD(value));
    Word(HIWORD(value));
  }
  void Text(const std::wstring& text) {
    for (wchar_t ch : text) Word(static_cast<WORD>(ch));
    Word(0);
  }

  std::vector<WORD> words_;
  std::size_t countAt_ = 0;
};

constexpr WORD kChooserCaption = 100;
constexpr WORD kChooserList = 101;

struct Chooser {
  const std::wstring& caption;
  const std::vector<std::wstring>& rows;
  std::size_t selected;  // at first
  std::optional<std::size_t> chosen;
};

INT_PTR CALLBACK ChooserProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    const auto& chooser = *reinterpret_cast<const Chooser*>(lParam);
    SetDlgItemTextW(dialog, kChooserCaption, chooser.caption.c_str());
    const HWND list = GetDlgItem(dialog, kChooserList);
    const HDC dc = GetDC(list);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0)));
    LONG widest = 0;
    for (const std::wstring& row : chooser.rows) {
      SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
      SIZE size{};
      GetTextExtentPoint32W(dc, row.c_str(), static_cast<int>(row.size()), &size);
      widest = std::max(widest, size.cx);
    }
    SelectObject(dc, old);
    ReleaseDC(list, dc);
    // A long row scrolls sideways instead of being cut.
    SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest + 8), 0);
    if (!chooser.rows.empty())
      SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(chooser.selected), 0);
    EnableWindow(GetDlgItem(dialog, IDOK), chooser.rows.empty() ? FALSE : TRUE);
    return TRUE;
  }
  auto* chooser = reinterpret_cast<Chooser*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (message != WM_COMMAND || chooser == nullptr) return FALSE;
  const WORD id = LOWORD(wParam);
  const bool doubleClicked = id == kChooserList && HIWORD(wParam) == LBN_DBLCLK;
  if (id == IDOK || doubleClicked) {
    const LRESULT row = SendDlgItemMessageW(dialog, kChooserList, LB_GETCURSEL, 0, 0);
    if (row == LB_ERR) return TRUE;
    chooser->chosen = static_cast<std::size_t>(row);
    EndDialog(dialog, IDOK);
    return TRUE;
  }
  if (id == IDCANCEL) {
    EndDialog(dialog, IDCANCEL);
    return TRUE;
  }
  return FALSE;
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
  // Pairs of a name and a pattern, each ended by a NUL; the list ends with another.
  const std::wstring filter =
      Utf16(kept::kHexFileType) + L'\0' + Utf16(kept::kHexFilePattern) + L'\0';
  dialog.lpstrFilter = filter.c_str();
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
  const HeldKeyGuard guard;
  MessageBoxW(owner_, Utf16(text).c_str(), Title().c_str(), MB_OK);
}

void Dialogs::ShowError(const std::string& text) {
  const HeldKeyGuard guard;
  MessageBoxW(owner_, Utf16(text).c_str(), Title().c_str(), MB_OK | MB_ICONERROR);
}

bool Dialogs::Confirm(const std::string& text) {
  const std::wstring content = Utf16(text);
  const std::wstring confirmTitle = Utf16(kept::kConfirmTitle);
  const HeldKeyGuard guard;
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
    config.pszWindowTitle = confirmTitle.c_str();
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszContent = content.c_str();
    config.nDefaultButton = IDYES;
    int button = IDNO;
    if (SUCCEEDED(taskDialog(&config, &button, nullptr, nullptr))) return button == IDYES;
  }
  return MessageBoxW(owner_, content.c_str(), confirmTitle.c_str(),
                     MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1) == IDYES;
}

std::optional<std::size_t> Dialogs::ChoosePort(const std::string& caption,
                                               const std::vector<std::string>& rows,
                                               std::size_t selected) {
  const std::wstring wideCaption = Utf16(caption);
  std::vector<std::wstring> wideRows;
  for (const std::string& row : rows) wideRows.push_back(Utf16(row));
  DialogTemplate dialog(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 280, 156,
                        Utf16(window::kPortChooserTitle));
  dialog.Add(SS_LEFT | SS_NOPREFIX, 7, 7, 266, 24, kChooserCaption, 0x0082);
  dialog.Add(WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT,
             7, 34, 266, 96, kChooserList, 0x0083);
  dialog.Add(WS_TABSTOP | BS_DEFPUSHBUTTON, 169, 136, 50, 14, IDOK, 0x0080, L"OK");
  dialog.Add(WS_TABSTOP | BS_PUSHBUTTON, 223, 136, 50, 14, IDCANCEL, 0x0080, L"Cancel");
  Chooser chooser{wideCaption, wideRows, selected < rows.size() ? selected : 0, std::nullopt};
  const HeldKeyGuard guard;
  if (DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialog.Get(), owner_, ChooserProcedure,
                              reinterpret_cast<LPARAM>(&chooser)) != IDOK)
    return std::nullopt;
  return chooser.chosen;
}

}  // namespace picupload::win32
