/*
 * Builds the program's main Win32 window from the control table `window::kControls` and implements
 * the `window::View` calls that `window::Form` makes on it. The constructor registers the class,
 * creates the window with `this` as its creation parameter, creates the controls, and only then
 * builds the Form and calls `StartUp`. Every message passes through `Procedure` into `Handle`,
 * which first offers it to `uiThread_`, then routes clicks and port edits to the Form. The grid is
 * a virtual list view that asks for each cell as it paints. Fonts are chosen by measuring the
 * table's longest texts.
 */
#include "win32/main_window.h"

#include <commctrl.h>

#include <algorithm>
#include <cwchar>
#include <utility>
#include <vector>

#include "common/kept_texts.h"
#include "common/utf16.h"

namespace picupload::win32 {

using window::Control;
using window::Kind;
using window::Spec;

namespace {

constexpr wchar_t kClassName[] = L"picupload.MainWindow";
// Posted by `Show` and turned into `Form::Shown` by `Handle`. `Handle` offers every message to
// `uiThread_.Deliver` first, so a message that `Deliver` consumes would never reach this case.
constexpr UINT kShownMessage = WM_APP + 2;
// A control's ID is this base plus its enum value, so enum value 3 becomes ID 103.
// `WM_CTLCOLORSTATIC` subtracts the base again to index `red_`.
constexpr int kFirstId = 100;
// No `WS_THICKFRAME`, so the border cannot be dragged to resize. The same style goes to
// `AdjustWindowRectEx` and to `CreateWindowExW`, so the client area comes out exactly the table's
// size.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;

int IdOf(Control control) {
  return kFirstId + static_cast<int>(control);
}

// Allocates the reported length plus one for the terminator, then shrinks to the count actually
// copied. Empty text gives a one-character buffer and an empty result.
std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The screen's vertical pixels per inch, read once into `dpi_` at construction. Falls back to 96
// when no screen DC is available or the value is not positive.
int SystemDpi() {
  const HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

// A negative height asks GDI for a character height in pixels rather than a cell height. The
// caller owns the returned font and must delete it.
HFONT MakeFont(const std::wstring& face, int pixels) {
  return CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_SWISS, face.c_str());
}

// Whether every text fits its room in `font`, with the face asked for (not a substitute).
bool Fits(HDC dc, HFONT font, const std::wstring& face,
          const std::vector<std::pair<std::wstring, int>>& texts) {
  // The font is selected only for measuring, and the previous one is put back before returning, so
  // the caller's DC is left as found.
  const HGDIOBJ old = SelectObject(dc, font);
  wchar_t got[LF_FACESIZE] = {};
  GetTextFaceW(dc, LF_FACESIZE, got);
  // GDI quietly substitutes another face when the requested one is missing; a substitute counts as
  // not fitting, so a later choice is tried instead.
  bool fits = lstrcmpiW(got, face.c_str()) == 0;
  for (const auto& [text, room] : texts) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    // Every text must fit its own room; once one fails, `fits` stays false for the remaining
    // measurements.
    fits = fits && size.cx <= room;
  }
  SelectObject(dc, old);
  return fits;
}

}  // namespace

// The window's font where its texts fit the room the table gives them; otherwise a narrow face
// of the same height, otherwise the window's face a little smaller: never a clipped text.
HFONT MainWindow::FittingFont(const std::vector<std::pair<std::wstring, int>>& texts) const {
  // Measures on the main window's DC, so `window_` must already exist; `CreateControls` runs after
  // `CreateWindowExW`.
  const HDC dc = GetDC(window_);
  const std::wstring face = Utf16(window::kFontFace);
  struct Choice {
    std::wstring face;
    int pixels;
  };
  // Tried in order. If `kFontPixels` were 11, the order is the window's face at 11, the two narrow
  // faces at 11, the narrow faces at 10, then the window's face at 10, 9, 8 and 7.
  std::vector<Choice> choices = {{face, window::kFontPixels},
                                 {L"Arial Narrow", window::kFontPixels},
                                 {L"Liberation Sans Narrow", window::kFontPixels},
                                 {L"Arial Narrow", window::kFontPixels - 1},
                                 {L"Liberation Sans Narrow", window::kFontPixels - 1}};
  for (int pixels = window::kFontPixels - 1; pixels >= 7; --pixels)
    choices.push_back({face, pixels});
  HFONT chosen = nullptr;
  for (const Choice& choice : choices) {
    // Every candidate is a new font; a failed one is deleted at once. The chosen one belongs to
    // the caller, and the destructor deletes `statusFont_`, `gridFont_` and `dateFont_`.
    HFONT font = MakeFont(choice.face, Scaled(choice.pixels));
    if (Fits(dc, font, choice.face, texts)) {
      chosen = font;
      break;
    }
    DeleteObject(font);
  }
  ReleaseDC(window_, dc);
  // When no candidate passes, the window's face at 7 scaled pixels is returned without measuring.
  return chosen != nullptr ? chosen : MakeFont(face, Scaled(7));
}

MainWindow::MainWindow(window::Dialogs& dialogs, std::filesystem::path executable)
    : dpi_(SystemDpi()) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  // Registers the class only when this module has not already done so, so a second `MainWindow`
  // reuses the registration.
  if (!GetClassInfoExW(instance, kClassName, &windowClass)) {
    // The struct is refilled from scratch after the failed lookup.
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    // A system colour index plus one is the Win32 form for using that colour as the class
    // background brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kClassName;
    RegisterClassExW(&windowClass);
  }
  // "MS Sans Serif" 8 pt: 11 pixels at 96 dpi, more at a higher one.
  font_ = MakeFont(Utf16(window::kFontFace), Scaled(window::kFontPixels));

  // The client area is the table's, scaled; the window is centred in the work area.
  RECT frame{0, 0, Scaled(window::kClientWidth), Scaled(window::kClientHeight)};
  // Grows the client rectangle to the outer frame for `kStyle` with no menu, so the client area
  // keeps the table's scaled size.
  AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Centres the window in the work area. When the window is larger than the work area the offset
  // is clamped to 0: a width of 2000 in a 1920-wide area gives −40, so the left edge is placed at
  // the work area's left edge.
  const int left = work.left + std::max(0L, (work.right - work.left - width) / 2);
  const int top = work.top + std::max(0L, (work.bottom - work.top - height) / 2);
  // `this` travels as the creation parameter; `Procedure` stores it at `WM_NCCREATE`. That lets
  // messages sent during creation reach `Handle` while `form_` is still null, and `Handle` checks
  // for that.
  window_ = CreateWindowExW(0, kClassName, Utf16(window::kWindowCaption).c_str(), kStyle, left, top,
                            width, height, nullptr, nullptr, instance, this);
  uiThread_.SetWindow(window_);
  // The controls must exist before the Form is built and started, because the Form is handed this
  // object as its View, whose calls all go through `ControlHandle`.
  CreateControls();
  form_ = std::make_unique<window::Form>(static_cast<window::View&>(*this), dialogs, uiThread_,
                                         window::FormEnvironment{std::move(executable), clock_});
  form_->StartUp();
}

MainWindow::~MainWindow() {
  // Tear-down order matters. The Form is closed and destroyed first, then queued UI-thread work is
  // dropped so nothing queued runs against the destroyed Form. Then the window goes, if `WM_CLOSE`
  // has not already destroyed it, and last the image list and fonts the controls drew with.
  if (form_) form_->Close();
  form_.reset();
  uiThread_.DropQueued();
  if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
  if (rowHeight_ != nullptr) ImageList_Destroy(rowHeight_);
  for (HFONT font : {font_, statusFont_, gridFont_, dateFont_})
    if (font != nullptr) DeleteObject(font);
}

void MainWindow::Show(int how) {
  ShowWindow(window_, how);
  UpdateWindow(window_);
  // Once the window stands, so a box has it as its owner on screen.
  PostMessageW(window_, kShownMessage, 0, 0);
}

void MainWindow::CreateControls() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  // The status panels' and the grid's longest texts, within a panel's or a column's width less
  // the margins the controls draw.
  const int margin = Scaled(6);
  statusFont_ = FittingFont(
      {{Utf16(kept::kDetectedText), Scaled(Spec(Control::kStatusText).width) - margin},
       {Utf16(kept::kStatusDate), Scaled(Spec(Control::kStatusText).width) - margin},
       {Utf16(kept::kStatusSignature), Scaled(Spec(Control::kSignature).width) - margin}});
  gridFont_ =
      FittingFont({{Utf16(kept::kWidestAddressCell), Scaled(window::kGridColumnWidth) - margin},
                   {Utf16(kept::kAddressHeader), Scaled(window::kGridColumnWidth) - margin}});
  // The file date's longest text in the user's language, up to the client area's right edge.
  dateFont_ = FittingFont(
      {{LongestDateText(), Scaled(window::kClientWidth - Spec(Control::kDate).x) - Scaled(2)}});
  // Controls are created in table order, which is also their first Z order until the tab-order
  // pass below rearranges it.
  for (const window::ControlSpec& spec : window::kControls) {
    const std::wstring text = Utf16(spec.text);
    const int x = Scaled(spec.x), y = Scaled(spec.y), w = Scaled(spec.width),
              h = Scaled(spec.height);
    // A child window takes its control ID in the menu parameter.
    const auto id = reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdOf(spec.id)));
    DWORD style = WS_CHILD | (spec.visible ? WS_VISIBLE : 0) | (spec.enabled ? 0 : WS_DISABLED);
    HWND control = nullptr;
    switch (spec.kind) {
      case Kind::kButton:
      case Kind::kSmallButton:
        // Both button kinds create the same push button; they differ only in the size the table
        // gives them.
        control = CreateWindowExW(0, WC_BUTTONW, text.c_str(), style | WS_TABSTOP | BS_PUSHBUTTON,
                                  x, y, w, h, window_, id, instance, nullptr);
        break;
      case Kind::kCheckBox:
      case Kind::kWrappingCheckBox:
        // `BS_MULTILINE` lets the wrapping kind break its text over lines, and `BS_VCENTER`
        // centres those lines vertically in the box.
        control = CreateWindowExW(
            0, WC_BUTTONW, text.c_str(),
            style | WS_TABSTOP | BS_AUTOCHECKBOX |
                (spec.kind == Kind::kWrappingCheckBox ? BS_MULTILINE | BS_VCENTER : 0),
            x, y, w, h, window_, id, instance, nullptr);
        break;
      case Kind::kLabel:
        // Sized to its text below, as an auto-sized label is.
        control = CreateWindowExW(0, WC_STATICW, text.c_str(), style | SS_LEFT | SS_NOPREFIX, x, y,
                                  1, 1, window_, id, instance, nullptr);
        break;
      case Kind::kGauge:
        control = CreateWindowExW(0, PROGRESS_CLASSW, L"", style | PBS_SMOOTH, x, y, w, h, window_,
                                  id, instance, nullptr);
        // A range of 0 to 100 lets `SetProgress` pass a percentage straight through.
        SendMessageW(control, PBM_SETRANGE32, 0, 100);
        // `GaugeProcedure` draws the percentage text with the font passed here as reference data;
        // `font_` is created before this method runs.
        SetWindowSubclass(control, GaugeProcedure, 1, reinterpret_cast<DWORD_PTR>(font_));
        break;
      case Kind::kSpinEdit: {
        // The edit and its up-down buttons share the table's rectangle, the buttons at its
        // right end.
        const int buttons = GetSystemMetrics(SM_CXVSCROLL);
        control = CreateWindowExW(WS_EX_CLIENTEDGE, WC_EDITW, text.c_str(),
                                  style | WS_TABSTOP | ES_NUMBER | ES_LEFT | ES_AUTOHSCROLL, x, y,
                                  w - buttons, h, window_, id, instance, nullptr);
        // The up-down control is kept in `spinButtons_`, not in `controls_`, and has no control
        // ID. `UDS_SETBUDDYINT` makes it write its position into the edit as text.
        // `UDS_NOTHOUSANDS` keeps that text free of separators, which `PortInText` would reject as
        // non-digits.
        spinButtons_ = CreateWindowExW(
            0, UPDOWN_CLASSW, L"",
            WS_CHILD | WS_VISIBLE | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS,
            x + w - buttons, y, buttons, h, window_, nullptr, instance, nullptr);
        SendMessageW(spinButtons_, UDM_SETBUDDY, reinterpret_cast<WPARAM>(control), 0);
        // Taking the buddy may move the buttons: they go back to the table's right end.
        SetWindowPos(spinButtons_, nullptr, x + w - buttons, y, buttons, h,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageW(spinButtons_, UDM_SETRANGE32, window::kPortMin, window::kPortMax);
        // The start position comes from the table's text; `_wtoi` yields 0 when that text is not a
        // number.
        SendMessageW(spinButtons_, UDM_SETPOS32, 0, _wtoi(text.c_str()));
        break;
      }
      case Kind::kGrid: {
        // `LVS_OWNERDATA` makes this a virtual list: it stores no item texts and asks for each
        // visible cell through `LVN_GETDISPINFOW` in `Notify`.
        control = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                                  style | WS_TABSTOP | WS_VSCROLL | LVS_REPORT | LVS_OWNERDATA |
                                      LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                                  x, y, w, h, window_, id, instance, nullptr);
        ListView_SetExtendedListViewStyle(
            control, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
        // A list view's rows are as tall as its small images.
        rowHeight_ = ImageList_Create(1, Scaled(window::kGridRowHeight), ILC_COLOR, 1, 0);
        ListView_SetImageList(control, rowHeight_, LVSIL_SMALL);
        // Column headers start empty; `ShowGrid` fills them from the grid's row 0.
        for (int column = 0; column < window::CodeGrid::kColumns; ++column) {
          LVCOLUMNW col{};
          col.mask = LVCF_WIDTH | LVCF_TEXT | LVCF_FMT;
          col.fmt = LVCFMT_LEFT;
          col.cx = Scaled(window::kGridColumnWidth);
          col.pszText = const_cast<wchar_t*>(L"");
          ListView_InsertColumn(control, column, &col);
        }
        // Row 0 of the grid is the header row, so the list holds one item fewer. List item i shows
        // grid row i + 1; for example, item 0 shows row 1.
        ListView_SetItemCountEx(control, window::CodeGrid::kRows - 1, LVSICF_NOINVALIDATEALL);
        break;
      }
      case Kind::kStatusBar: {
        // `CCS_NORESIZE` and `CCS_NOPARENTALIGN` keep the bar in the table's rectangle instead of
        // docking it at the bottom of the window.
        control = CreateWindowExW(0, STATUSCLASSNAMEW, L"",
                                  style | CCS_NORESIZE | CCS_NOPARENTALIGN | CCS_NODIVIDER, x, y, w,
                                  h, window_, id, instance, nullptr);
        // `SB_SETPARTS` takes each part's right edge, not its width. The first part ends at the
        // status text's width, and the second ends at the two widths added together.
        const int parts[] = {
            Scaled(Spec(Control::kStatusText).width),
            Scaled(Spec(Control::kStatusText).width + Spec(Control::kSignature).width)};
        SendMessageW(control, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
        break;
      }
      case Kind::kStatusPanel:
        // A part of the status bar, not a window of its own.
        controls_[Index(spec.id)] = controls_[Index(Control::kStatusBar)];
        continue;
    }
    controls_[Index(spec.id)] = control;
    const HFONT font = spec.kind == Kind::kStatusBar ? statusFont_
                       : spec.kind == Kind::kGrid    ? gridFont_
                       : spec.id == Control::kDate   ? dateFont_
                                                     : font_;
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // A label is sized only after its font is set, because `SizeLabelToText` measures with the
    // label's own font.
    if (spec.kind == Kind::kLabel) SizeLabelToText(spec.id);
  }
  // The protect-bootloader box starts checked, whatever the table says.
  SendMessageW(ControlHandle(Control::kProtectBootloader), BM_SETCHECK, BST_CHECKED, 0);
  // Tooltips are added per control handle, so every control must already exist.
  CreateToolTips();
  // The keyboard's tab order is the windows' order.
  HWND previous = HWND_TOP;
  for (Control control : window::kTabOrder) {
    SetWindowPos(ControlHandle(control), previous, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    previous = ControlHandle(control);
  }
}

HWND MainWindow::ControlHandle(Control control) const {
  // For a status panel this is the status bar's handle, because both entries hold the same window.
  return controls_[Index(control)];
}

namespace {

// `TTF_IDISHWND` makes the control's handle the tool's ID. `TTF_SUBCLASS` lets the tooltip watch
// the control's mouse messages itself. Add, update and read all build the tool this way, so they
// name the same tool.
TOOLINFOW ToolFor(HWND window, HWND control) {
  TOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = window;
  tool.uId = reinterpret_cast<UINT_PTR>(control);
  return tool;
}

}  // namespace

void MainWindow::CreateToolTips() {
  // `TTS_NOPREFIX` shows an ampersand as written instead of treating it as an accelerator marker.
  toolTips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                              WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  // A device's stable name is long: it wraps rather than running off the screen.
  SendMessageW(toolTips_, TTM_SETMAXTIPWIDTH, 0, Scaled(360));
  // The spin edit's tip shows over its up-down buttons as well.
  for (HWND control :
       {ControlHandle(Control::kPort), spinButtons_, ControlHandle(Control::kChoosePort),
        ControlHandle(Control::kGo), ControlHandle(Control::kProtectBootloader),
        ControlHandle(Control::kBluetooth), ControlHandle(Control::kStatusBar)}) {
    // Tools are registered with empty text; `SetToolTip` gives them their words later.
    TOOLINFOW tool = ToolFor(window_, control);
    tool.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(toolTips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

void MainWindow::SetToolTip(Control control, const std::string& text) {
  std::wstring wide = Utf16(text);
  // The status panel's tip is the bar's: a panel is no window of its own.
  std::vector<HWND> tools = {
      ControlHandle(control == Control::kStatusText ? Control::kStatusBar : control)};
  // The port's tip goes to both its edit and its up-down buttons, matching the two tools
  // registered for it.
  if (control == Control::kPort) tools.push_back(spinButtons_);
  for (HWND handle : tools) {
    TOOLINFOW tool = ToolFor(window_, handle);
    tool.lpszText = wide.data();
    SendMessageW(toolTips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

std::wstring MainWindow::ToolTipText(Control control) const {
  // Reads at most 1024 characters, then trims at the terminator. For `kStatusText` the handle is
  // the bar's, so this reads the bar's tip.
  std::wstring text(1024, L'\0');
  TOOLINFOW tool = ToolFor(window_, ControlHandle(control));
  tool.lpszText = text.data();
  SendMessageW(toolTips_, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&tool));
  text.resize(std::wcslen(text.c_str()));
  return text;
}

std::wstring MainWindow::PanelText(Control panel) const {
  // `kStatusText` is part 0; any other panel is read from part 1.
  const WPARAM part = panel == Control::kStatusText ? 0 : 1;
  const HWND bar = ControlHandle(Control::kStatusBar);
  // The low word of `SB_GETTEXTLENGTHW` is the text length; the buffer adds one for the
  // terminator.
  const auto length = LOWORD(SendMessageW(bar, SB_GETTEXTLENGTHW, part, 0));
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(bar, SB_GETTEXTW, part, reinterpret_cast<LPARAM>(text.data()));
  text.resize(length);
  return text;
}

void MainWindow::SizeLabelToText(Control control) {
  const HWND label = ControlHandle(control);
  const std::wstring text = WindowText(label);
  const HDC dc = GetDC(label);
  const auto font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
  // Falls back to `font_` when the label has no font set.
  const HGDIOBJ old = SelectObject(dc, font != nullptr ? font : font_);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  // Single-line extent for the width and the font's height for the height. Empty text still keeps
  // a width of 1 pixel.
  SetWindowPos(label, nullptr, 0, 0, std::max<LONG>(size.cx, 1), metrics.tmHeight,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindow::SetText(Control control, const std::string& text) {
  const std::wstring wide = Utf16(text);
  // A status panel is written into its part of the bar and painted at once.
  if (Spec(control).kind == Kind::kStatusPanel) {
    const WPARAM part = control == Control::kStatusText ? 0 : 1;
    SendMessageW(ControlHandle(control), SB_SETTEXTW, part, reinterpret_cast<LPARAM>(wide.c_str()));
    UpdateWindow(ControlHandle(control));
    return;
  }
  const HWND handle = ControlHandle(control);
  SetWindowTextW(handle, wide.c_str());
  if (Spec(control).kind == Kind::kLabel) {
    SizeLabelToText(control);
    // The worker waits for the attempts label: it is painted now.
    InvalidateRect(handle, nullptr, TRUE);
    UpdateWindow(handle);
  }
}

void MainWindow::SetRed(Control control, bool red) {
  // The flag is read when the control asks for its colours in `WM_CTLCOLORSTATIC`; invalidating
  // the control makes it ask again.
  red_[Index(control)] = red;
  InvalidateRect(ControlHandle(control), nullptr, TRUE);
}

void MainWindow::SetEnabled(Control control, bool enabled) {
  EnableWindow(ControlHandle(control), enabled ? TRUE : FALSE);
}

void MainWindow::SetVisible(Control control, bool visible) {
  // `SW_SHOWNA` shows the control without activating it.
  ShowWindow(ControlHandle(control), visible ? SW_SHOWNA : SW_HIDE);
}

bool MainWindow::Checked(Control control) {
  // Only `BST_CHECKED` counts as checked; the indeterminate state reads as false.
  return SendMessageW(ControlHandle(control), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void MainWindow::SetChecked(Control control, bool checked) {
  SendMessageW(ControlHandle(control), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

int MainWindow::PortInText() const {
  const std::wstring text = WindowText(ControlHandle(Control::kPort));
  long long value = 0;
  // Empty text, more than nine characters, or any non-digit gives `kPortMin`; otherwise the number
  // is clamped into the port range. For example, "12a" and "" both give `kPortMin`, while a number
  // above `kPortMax` becomes `kPortMax`. The nine-digit limit keeps the value well inside the
  // range of `int` before clamping.
  bool number = !text.empty() && text.size() <= 9;
  for (wchar_t ch : text) {
    if (ch < L'0' || ch > L'9') {
      number = false;
      break;
    }
    value = value * 10 + (ch - L'0');
  }
  return number ? static_cast<int>(std::clamp<long long>(value, window::kPortMin, window::kPortMax))
                : window::kPortMin;
}

int MainWindow::NormalizedPort() {
  // What the spin edit does when it loses the focus.
  const int port = PortInText();
  // Writes the parsed value back, so the edit shows exactly the port that is used.
  SetPortNumber(port);
  return port;
}

int MainWindow::PortNumber() {
  // Reading the port also normalizes the edit's text as a side effect.
  return NormalizedPort();
}

void MainWindow::SetPortNumber(int port) {
  port = std::clamp(port, window::kPortMin, window::kPortMax);
  // Both sends below make the edit send `EN_CHANGE` synchronously. The flag stops `Handle` from
  // reporting that change to the Form as if the user had typed it.
  settingPort_ = true;
  SendMessageW(spinButtons_, UDM_SETPOS32, 0, port);
  SetWindowTextW(ControlHandle(Control::kPort), std::to_wstring(port).c_str());
  settingPort_ = false;
}

void MainWindow::SetProgress(int percent) {
  const HWND gauge = ControlHandle(Control::kGauge);
  // Drawn through `GaugeProcedure`; painting at once keeps the percentage text current while the
  // caller is busy.
  SendMessageW(gauge, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
  InvalidateRect(gauge, nullptr, FALSE);
  UpdateWindow(gauge);
}

void MainWindow::ShowGrid(const window::CodeGrid& grid) {
  const HWND list = ControlHandle(Control::kGrid);
  // Only the header row is copied into the list. Body cells are fetched on demand, so invalidating
  // the whole list makes it ask for them again.
  for (int column = 0; column < window::CodeGrid::kColumns; ++column) {
    std::wstring header = Utf16(grid.Cell(column, 0));
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT;
    col.pszText = header.data();
    ListView_SetColumn(list, column, &col);
  }
  InvalidateRect(list, nullptr, TRUE);
}

std::wstring MainWindow::LongestDateText() {
  const window::LocaleNames names = Locale();
  // Keeps the first of the longest names when two have equal length. The sample pairs the longest
  // weekday and month with wide digits and the locale's time separator, so the date font is
  // measured against the widest likely text.
  const auto longest = [](const auto& list) {
    return *std::max_element(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
  };
  return Utf16(longest(names.days) + ", 30. " + longest(names.months) + " 2026 23" +
               names.timeSeparator + "59" + names.timeSeparator + "58");
}

window::LocaleNames MainWindow::Locale() {
  window::LocaleNames names;
  wchar_t buffer[128];
  const auto Get = [&](LCTYPE type) {
    // The returned count includes the terminating null, hence `n - 1`. A failed lookup yields an
    // empty string.
    const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, buffer, 128);
    return n > 0 ? Utf8(std::wstring(buffer, static_cast<std::size_t>(n - 1))) : std::string();
  };
  // The system numbers the days from Monday (LOCALE_SDAYNAME1) to Sunday (LOCALE_SDAYNAME7).
  names.days[0] = Get(LOCALE_SDAYNAME7);
  // `days[0]` is Sunday, and `days[1]` to `days[6]` take Monday to Saturday from
  // `LOCALE_SDAYNAME1` to `LOCALE_SDAYNAME6`.
  for (int day = 1; day < 7; ++day)
    names.days[static_cast<std::size_t>(day)] =
        Get(static_cast<LCTYPE>(LOCALE_SDAYNAME1 + day - 1));
  for (int month = 0; month < 12; ++month)
    names.months[static_cast<std::size_t>(month)] =
        Get(static_cast<LCTYPE>(LOCALE_SMONTHNAME1 + month));
  const std::string separator = Get(LOCALE_STIME);
  // A locale with no time separator gets ":".
  names.timeSeparator = separator.empty() ? ":" : separator;
  return names;
}

LRESULT CALLBACK MainWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // `WM_NCCREATE` comes before `CreateWindowExW` returns. Setting `window_` here lets `Handle`
  // pass early messages to `DefWindowProcW` with the right handle. Messages before it find no
  // pointer and go straight to the default procedure.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* self = static_cast<MainWindow*>(create->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return self->Handle(message, wParam, lParam);
}

LRESULT MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  // Work queued by `uiThread_` is taken before any other handling; a delivered message is answered
  // with 0.
  if (uiThread_.Deliver(message, wParam, lParam)) return 0;
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      const int code = HIWORD(wParam);
      // Controls send notifications while the constructor is still running, before the Form
      // exists; those fall through to default handling.
      if (!form_) break;
      if (id == IdOf(Control::kGo) && code == BN_CLICKED) {
        form_->GoClicked();
        return 0;
      }
      if (id == IdOf(Control::kPreviousFile) && code == BN_CLICKED) {
        form_->PreviousFileClicked();
        return 0;
      }
      if (id == IdOf(Control::kChoosePort) && code == BN_CLICKED) {
        form_->ChoosePortClicked();
        return 0;
      }
      if (id == IdOf(Control::kPort) && code == EN_KILLFOCUS) {
        // The edit shows the normalized port once it loses the focus.
        NormalizedPort();
        return 0;
      }
      // Typed, or stepped by the up-down buttons, which write the edit's text.
      if (id == IdOf(Control::kPort) && code == EN_CHANGE && !settingPort_) {
        form_->PortNumberChanged(PortInText());
        return 0;
      }
      break;
    }
    case WM_NOTIFY:
      return Notify(*reinterpret_cast<const NMHDR*>(lParam), lParam);
    case WM_CTLCOLORSTATIC: {
      const HDC dc = reinterpret_cast<HDC>(wParam);
      const HWND control = reinterpret_cast<HWND>(lParam);
      // Windows without a table ID, such as the up-down buttons, give an index outside the table
      // and are drawn black.
      const int id = GetDlgCtrlID(control) - kFirstId;
      const bool red =
          id >= 0 && id < static_cast<int>(kControlCount) && red_[static_cast<std::size_t>(id)];
      SetTextColor(dc, red ? RGB(255, 0, 0) : RGB(0, 0, 0));
      SetBkMode(dc, TRANSPARENT);
      // A system brush matching the class background. It belongs to the system and is not deleted.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case kShownMessage:
      if (form_) form_->Shown();
      return 0;
    case WM_CLOSE:
      // Stop the upload and wait for it: nothing may outlive the window it reports to.
      if (form_) form_->Close();
      DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      // `DestroyWindow` sends this, including from the destructor, and the quit message is posted
      // only when `quitOnDestroy_` is set.
      if (quitOnDestroy_) PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

LRESULT MainWindow::Notify(const NMHDR& header, LPARAM lParam) {
  const HWND grid = ControlHandle(Control::kGrid);
  if (header.hwndFrom == grid && header.code == LVN_GETDISPINFOW) {
    auto& info = *reinterpret_cast<NMLVDISPINFOW*>(lParam);
    if ((info.item.mask & LVIF_TEXT) != 0 && form_) {
      // The list view's item is one row above the grid row because of the header row. `cellText_`
      // is a member so the text stays alive while it is copied; `lstrcpynW` cuts it to the list's
      // buffer size.
      cellText_ = Utf16(form_->Grid().Cell(info.item.iSubItem, info.item.iItem + 1));
      lstrcpynW(info.item.pszText, cellText_.c_str(), info.item.cchTextMax);
    }
    return 0;
  }
  if (header.hwndFrom == grid && header.code == NM_CUSTOMDRAW) {
    auto& draw = *reinterpret_cast<NMLVCUSTOMDRAW*>(lParam);
    switch (draw.nmcd.dwDrawStage) {
      case CDDS_PREPAINT:
        // Asks for a notice per item, and then per cell, so each cell's colours can be set.
        return CDRF_NOTIFYITEMDRAW;
      case CDDS_ITEMPREPAINT:
        return CDRF_NOTIFYSUBITEMDRAW;
      case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
        // The fixed first column has the fixed cells' colour.
        draw.clrTextBk = GetSysColor(draw.iSubItem == 0 ? COLOR_BTNFACE : COLOR_WINDOW);
        draw.clrText = GetSysColor(COLOR_WINDOWTEXT);
        // `CDRF_NEWFONT` makes the list view use the colours just set.
        return CDRF_NEWFONT;
      default:
        return CDRF_DODEFAULT;
    }
  }
  // The columns keep their 64 pixels.
  if (header.hwndFrom == ListView_GetHeader(grid) &&
      (header.code == HDN_BEGINTRACKW || header.code == HDN_BEGINTRACKA))
    return TRUE;
  // Returning `TRUE` for either begin-track code stops a header drag from resizing a column.
  return 0;
}

LRESULT CALLBACK MainWindow::GaugeProcedure(HWND gauge, UINT message, WPARAM wParam, LPARAM lParam,
                                            UINT_PTR, DWORD_PTR data) {
  // Only painting is replaced; every other message goes to the progress bar unchanged.
  if (message != WM_PAINT) return DefSubclassProc(gauge, message, wParam, lParam);
  // The bar as the control draws it, then its percentage centred over it, as a gauge shows.
  PAINTSTRUCT paint;
  const HDC dc = BeginPaint(gauge, &paint);
  RECT client;
  GetClientRect(gauge, &client);
  // Drawn into an off-screen bitmap and copied in one blit, so the bar and its text never show
  // half-drawn.
  const HDC memory = CreateCompatibleDC(dc);
  const HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
  const HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
  FillRect(memory, &client, GetSysColorBrush(COLOR_BTNFACE));
  // The control paints its own bar into the bitmap through `WM_PRINTCLIENT`, over the button-face
  // fill.
  DefSubclassProc(gauge, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT);
  const auto position = static_cast<int>(SendMessageW(gauge, PBM_GETPOS, 0, 0));
  const std::wstring text = std::to_wstring(position) + L"%";
  const auto font = reinterpret_cast<HFONT>(data);  // the window's font
  const HGDIOBJ oldFont = SelectObject(
      memory, font != nullptr ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(memory, TRANSPARENT);
  SetTextColor(memory, GetSysColor(COLOR_WINDOWTEXT));
  DrawTextW(memory, text.c_str(), -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  // GDI objects are deselected before deletion, in the reverse order of selection.
  SelectObject(memory, oldFont);
  BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
  SelectObject(memory, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(memory);
  EndPaint(gauge, &paint);
  return 0;
}

}  // namespace picupload::win32
