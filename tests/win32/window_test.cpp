// The Win32 window as a user meets it: its controls, their classes, places and texts, texts
// that fit with the real font, and uploads into the simulator through a COM port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/utf16.h"
#include "settings/settings.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"
#include "tests/window/fake_view.h"
#include "win32/dialogs.h"
#include "win32/main_window.h"

namespace picupload::win32 {
namespace {

using support::ReadText;
using support::TempDir;
using window::Control;
using window::Kind;
using window::Spec;

const std::string kSuccess = support::kSuccessBox;

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

// The control's rectangle in the client area of its window.
RECT ClientRect(HWND control) {
  RECT rect;
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

SIZE Extent(HWND control, HFONT font, const std::wstring& text) {
  const HDC dc = GetDC(control);
  const HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return size;
}

// Dispatches the messages queued now, without waiting for more.
void PumpQueued() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Runs the window's messages until `done` holds; false when `ms` passed first.
bool PumpUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

std::string GridCell(HWND grid, int row, int column) {
  wchar_t text[64] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = 64;
  SendMessageW(grid, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  return Utf8(text);
}

std::string HeaderText(HWND grid, int column) {
  wchar_t text[64] = {};
  LVCOLUMNW col{};
  col.mask = LVCF_TEXT;
  col.pszText = text;
  col.cchTextMax = 64;
  ListView_GetColumn(grid, column, &col);
  return Utf8(text);
}

int EnvPort(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::atoi(value);
}

struct WindowFixture {
  explicit WindowFixture(const std::string& ini = "") {
    static const bool initialised = [] {
      INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
      return InitCommonControlsEx(&controls) != FALSE;
    }();
    (void)initialised;
    if (!ini.empty()) dir.Write("picupload.ini", ini);
    window = std::make_unique<MainWindow>(dialogs, dir / "picupload.exe");
    window->Show(SW_SHOWNORMAL);
    PumpUntil([] { return false; }, 50);
  }
  HWND Get(Control control) const { return window->ControlHandle(control); }
  void Click(Control control) { SendMessageW(Get(control), BM_CLICK, 0, 0); }
  bool Finish() {
    return PumpUntil([&] { return !window->Running(); }, 30000);
  }
  std::filesystem::path Copy(const std::string& name) {
    const auto target = dir / name;
    std::filesystem::copy_file(std::filesystem::path(PICUPLOAD_FIXTURES) / name, target,
                               std::filesystem::copy_options::overwrite_existing);
    return target;
  }

  TempDir dir;
  window::testing_support::FakeDialogs dialogs;
  std::unique_ptr<MainWindow> window;
};

TEST(Win32Window, ControlsAreTheTablesWithTheirClassesPlacesAndTexts) {
  WindowFixture f;
  const HWND main = f.window->Handle();
  EXPECT_EQ(TextOf(main), L"PIC 16F876A Vexilor");
  RECT client;
  GetClientRect(main, &client);
  EXPECT_EQ(client.right, f.window->Scaled(244));
  EXPECT_EQ(client.bottom, f.window->Scaled(549));
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(main, GWL_STYLE));
  EXPECT_EQ(style & WS_THICKFRAME, 0u) << "the border must not resize";
  EXPECT_NE(style & WS_SYSMENU, 0u);
  EXPECT_NE(style & WS_MINIMIZEBOX, 0u);
  EXPECT_NE(style & WS_MAXIMIZEBOX, 0u);
  LOGFONTW font{};
  GetObjectW(f.window->Font(), sizeof font, &font);
  EXPECT_STREQ(font.lfFaceName, L"MS Sans Serif");
  EXPECT_EQ(font.lfHeight, -f.window->Scaled(11));

  for (const window::ControlSpec& spec : window::kControls) {
    SCOPED_TRACE(spec.name);
    const HWND control = f.Get(spec.id);
    ASSERT_NE(control, nullptr);
    const std::wstring expectedClass = [&]() -> std::wstring {
      switch (spec.kind) {
        case Kind::kButton:
        case Kind::kSmallButton:
        case Kind::kCheckBox:
        case Kind::kWrappingCheckBox:
          return L"Button";
        case Kind::kLabel:
          return L"Static";
        case Kind::kGauge:
          return L"msctls_progress32";
        case Kind::kSpinEdit:
          return L"Edit";
        case Kind::kGrid:
          return L"SysListView32";
        case Kind::kStatusBar:
        case Kind::kStatusPanel:
          return L"msctls_statusbar32";
      }
      return L"";
    }();
    EXPECT_EQ(ClassOf(control), expectedClass);
    if (spec.kind == Kind::kStatusPanel) {
      EXPECT_EQ(f.window->PanelText(spec.id),
                spec.id == Control::kStatusText ? L"10/01/12" : L"P.Quelbrin");
      continue;
    }
    RECT rect = ClientRect(control);
    if (spec.kind == Kind::kSpinEdit) {
      // The edit and its up-down buttons together fill the table's rectangle.
      const RECT buttons = ClientRect(f.window->SpinButtons());
      EXPECT_EQ(ClassOf(f.window->SpinButtons()), L"msctls_updown32");
      rect.right = buttons.right;
    }
    EXPECT_EQ(rect.left, f.window->Scaled(spec.x));
    EXPECT_EQ(rect.top, f.window->Scaled(spec.y));
    if (spec.width != 0) {
      EXPECT_EQ(rect.right - rect.left, f.window->Scaled(spec.width));
      EXPECT_EQ(rect.bottom - rect.top, f.window->Scaled(spec.height));
    }
    if (spec.kind == Kind::kSpinEdit) {
      EXPECT_EQ(TextOf(control), L"1");  // the settings' default, shown at start-up
    } else if (spec.kind != Kind::kGrid && spec.kind != Kind::kStatusBar) {
      EXPECT_EQ(TextOf(control), Utf16(spec.text));
    }
    EXPECT_EQ(IsWindowVisible(control) != FALSE, spec.visible);
    EXPECT_EQ(IsWindowEnabled(control) != FALSE, spec.enabled);
  }
  const auto gridStyle = GetWindowLongPtrW(f.Get(Control::kGrid), GWL_STYLE);
  EXPECT_NE(gridStyle & LVS_OWNERDATA, 0) << "the grid is a virtual list";
  EXPECT_EQ(ListView_GetItemCount(f.Get(Control::kGrid)), 8192);
  EXPECT_EQ(ListView_GetColumnWidth(f.Get(Control::kGrid), 0), f.window->Scaled(64));
  EXPECT_EQ(ListView_GetColumnWidth(f.Get(Control::kGrid), 1), f.window->Scaled(64));
  EXPECT_EQ(SendMessageW(f.Get(Control::kProtectBootloader), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_NE(GetWindowLongPtrW(f.Get(Control::kProtectBootloader), GWL_STYLE) & BS_MULTILINE, 0);
  int low = 0, high = 0;
  SendMessageW(f.window->SpinButtons(), UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
               reinterpret_cast<LPARAM>(&high));
  EXPECT_EQ(low, 1);
  EXPECT_EQ(high, 255);
}

// Every text measured with the window's real font against its control's rectangle.
TEST(Win32Window, NoTextIsClipped) {
  WindowFixture f;
  const HFONT font = f.window->Font();
  const int check = GetSystemMetrics(SM_CXMENUCHECK) + f.window->Scaled(4);
  for (const window::ControlSpec& spec : window::kControls) {
    SCOPED_TRACE(spec.name);
    const HWND control = f.Get(spec.id);
    const std::wstring text = Utf16(spec.text);
    const RECT rect = ClientRect(control);
    const auto own = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    const SIZE extent = Extent(control, own != nullptr ? own : font, text);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    switch (spec.kind) {
      case Kind::kLabel:
        EXPECT_GE(width, extent.cx);
        EXPECT_GE(height, extent.cy);
        EXPECT_LE(rect.left + extent.cx, f.window->Scaled(window::kClientWidth));
        break;
      case Kind::kButton:
      case Kind::kSmallButton:
        EXPECT_LE(extent.cx + f.window->Scaled(8), width);
        EXPECT_LE(extent.cy + f.window->Scaled(4), height);
        break;
      case Kind::kCheckBox:
        EXPECT_LE(extent.cx + check, width);
        EXPECT_LE(extent.cy, height);
        break;
      case Kind::kWrappingCheckBox: {
        // Two lines of the wrapped text within the box's height.
        RECT wrapped{0, 0, width - check, 0};
        const HDC dc = GetDC(control);
        const HGDIOBJ old = SelectObject(dc, font);
        DrawTextW(dc, text.c_str(), -1, &wrapped, DT_CALCRECT | DT_WORDBREAK);
        SelectObject(dc, old);
        ReleaseDC(control, dc);
        EXPECT_LE(wrapped.bottom, height);
        EXPECT_LE(wrapped.right, width - check);
        break;
      }
      default:
        break;
    }
  }
  // The longest texts the labels and panels take.
  const auto fits = [&](Control control, const std::wstring& text, int room) {
    const auto own = reinterpret_cast<HFONT>(SendMessageW(f.Get(control), WM_GETFONT, 0, 0));
    const SIZE extent = Extent(f.Get(control), own != nullptr ? own : font, text);
    EXPECT_LE(extent.cx, room) << Utf8(text);
  };
  fits(Control::kStatusText, L"Ok, Bootloader detected !", f.window->Scaled(100) - 4);
  // The longest short note, of a file with every kind of word above program memory, and the
  // start of the line while polling, up to the port number.
  fits(Control::kStatusText, Utf16(image::UnwrittenWordsShortNote(support::kEveryKindBeyond)),
       f.window->Scaled(100) - 4);
  fits(Control::kStatusText, L"Reset the board (COM12", f.window->Scaled(100) - 4);
  fits(Control::kSignature, L"P.Quelbrin", f.window->Scaled(50) - 4);
  fits(Control::kGrid, L"(127) 0x1FFF", f.window->Scaled(64) - 4);
  fits(Control::kAttempts, L"100/100",
       f.window->Scaled(window::kClientWidth) - f.window->Scaled(Spec(Control::kAttempts).x));
  fits(Control::kDate, f.window->LongestDate(),
       f.window->Scaled(window::kClientWidth) - f.window->Scaled(Spec(Control::kDate).x));
  fits(Control::kChecksum, L"0x27C000",
       f.window->Scaled(window::kClientWidth) - f.window->Scaled(Spec(Control::kChecksum).x));
}

// The "…" beside the number opens the chooser; the number's tooltip says what it opens, and
// follows what is typed.
TEST(Win32Window, PortChooserButtonAndTheNumbersToolTip) {
  WindowFixture f;
  EXPECT_EQ(f.window->ToolTipText(Control::kChoosePort), L"Serial ports");
  EXPECT_EQ(f.window->ToolTipText(Control::kPort).rfind(L"COM1 \u2192 ", 0), 0u)
      << Utf8(f.window->ToolTipText(Control::kPort));
  f.Click(Control::kChoosePort);
  ASSERT_EQ(f.dialogs.chooserCaptions.size(), 1u);
  EXPECT_THAT(f.dialogs.chooserCaptions[0], testing::StartsWith("COM1 \u2192 "));
  EXPECT_EQ(TextOf(f.Get(Control::kPort)), L"1") << "a cancelled choice changed the number";
  SetWindowTextW(f.Get(Control::kPort), L"5");
  EXPECT_EQ(f.window->ToolTipText(Control::kPort).rfind(L"COM5 \u2192 ", 0), 0u)
      << Utf8(f.window->ToolTipText(Control::kPort));
}

// A port on another machine that [Devices] maps is a row of the chooser with its number, and
// choosing it sets that number; the number's tooltip names the server. Listing connects to none.
TEST(Win32Window, TheChooserOffersTheNetworkPortsDevicesMaps) {
  WindowFixture f("[COM]\r\nPort=1\r\n[Devices]\r\nCOM9=rfc2217://bench-pi:3001\r\n");
  const std::string row = "rfc2217://bench-pi:3001: RFC 2217 server";
  f.Click(Control::kChoosePort);  // cancelled: only what it shows
  const auto& rows = f.dialogs.chooserRows;
  const auto found = std::find(rows.begin(), rows.end(), row);
  ASSERT_NE(found, rows.end()) << testing::PrintToString(rows);
  f.dialogs.portChoice = static_cast<std::size_t>(found - rows.begin());
  f.Click(Control::kChoosePort);
  EXPECT_EQ(TextOf(f.Get(Control::kPort)), L"9");
  EXPECT_EQ(Utf8(f.window->ToolTipText(Control::kPort)),
            "COM9 \u2192 rfc2217://bench-pi:3001, RFC 2217 server");
  // Windows names its ports itself: the choice writes no entry of its own.
  EXPECT_EQ(settings::LoadDeviceMap(f.dir / "picupload.ini"),
            (link::DeviceMap{{9, "rfc2217://bench-pi:3001"}}));
}

// The window's upload through Winsock: a port number that [Devices] maps to an RFC 2217 server
// (scripts/windows-test serves the simulator through ser2net on the loopback and compares the
// chip's memory with the image afterwards).
TEST(Win32Window, UploadThroughANetworkPortMappedInDevices) {
  const char* device = std::getenv("PICUPLOAD_TEST_NETWORK_DEVICE");
  if (device == nullptr || *device == 0)
    GTEST_SKIP() << "no RFC 2217 server (scripts/windows-test starts ser2net)";
  WindowFixture f("[COM]\r\nPort=9\r\n[Devices]\r\nCOM9=" + std::string(device) + "\r\n");
  EXPECT_EQ(Utf8(f.window->ToolTipText(Control::kPort)),
            "COM9 \u2192 " + std::string(device) + ", RFC 2217 server");
  f.dialogs.files.push_back(f.Copy("blink.inhx32.hex"));
  f.Click(Control::kGo);
  ASSERT_TRUE(f.Finish()) << "the upload did not end in 30 s";
  EXPECT_EQ(f.dialogs.messages,
            std::vector<std::string>{kSuccess + "\n" + support::kBlinkNoteText});
  EXPECT_EQ(TextOf(f.Get(Control::kAttempts)), L"1/100");
  EXPECT_THAT(ReadText(f.dir / "test.log"), testing::EndsWith("OK\r\n"));
}

TEST(Win32Window, UploadThroughTheComPortIntoTheSimulator) {
  const int port = EnvPort("PICUPLOAD_TEST_COM");
  if (port == 0) GTEST_SKIP() << "no simulator on a COM port (scripts/windows-test links one)";
  WindowFixture f("[COM]\r\nPort=" + std::to_string(port) + "\r\n");
  EXPECT_EQ(TextOf(f.Get(Control::kPort)), Utf16(std::to_string(port)));
  const auto file = f.Copy("blink.inhx32.hex");
  std::string statusAtBox;
  f.dialogs.onMessage = [&] { statusAtBox = Utf8(f.window->PanelText(Control::kStatusText)); };
  f.dialogs.files.push_back(file);
  f.Click(Control::kGo);
  EXPECT_TRUE(f.window->Running());
  EXPECT_EQ(TextOf(f.Get(Control::kGo)), L"Cancel !");
  EXPECT_TRUE(IsWindowVisible(f.Get(Control::kGauge)));
  EXPECT_FALSE(IsWindowEnabled(f.Get(Control::kChoosePort)));
  ASSERT_TRUE(f.Finish()) << "the upload did not end in 30 s";
  EXPECT_TRUE(IsWindowEnabled(f.Get(Control::kChoosePort)));
  // blink.asm's configuration word and EEPROM bytes, not written: said with the outcome.
  EXPECT_EQ(f.dialogs.messages,
            std::vector<std::string>{kSuccess + "\n" + support::kBlinkNoteText});
  EXPECT_EQ(statusAtBox, "Ok, Bootloader detected !");
  EXPECT_EQ(TextOf(f.Get(Control::kAttempts)), L"1/100");
  EXPECT_EQ(TextOf(f.Get(Control::kGo)), L"Go !");
  EXPECT_FALSE(IsWindowVisible(f.Get(Control::kGauge)));
  // And in the panel, in short, and whole in its tooltip.
  EXPECT_EQ(f.window->PanelText(Control::kStatusText), L"Config/EEPROM not set");
  EXPECT_EQ(Utf8(f.window->ToolTipText(Control::kStatusBar)), support::kBlinkNoteText);
  EXPECT_TRUE(IsWindowEnabled(f.Get(Control::kPreviousFile)));
  // blink.asm's words, as the grid lists them; its checksum 0x0DFB, by hand.
  const HWND grid = f.Get(Control::kGrid);
  EXPECT_EQ(HeaderText(grid, 0), "  Address");
  EXPECT_EQ(HeaderText(grid, 1), "  Opcode");
  EXPECT_EQ(GridCell(grid, 0, 0), "(8) 0x0000");
  EXPECT_EQ(GridCell(grid, 0, 1), "  0x2805");
  EXPECT_EQ(GridCell(grid, 1, 0), "  0x0001");
  EXPECT_EQ(GridCell(grid, 0x100, 0), "(8) 0x0100");
  EXPECT_EQ(GridCell(grid, 0x100, 1), "  0x0782");
  EXPECT_EQ(GridCell(grid, 0x18A, 0), "  0x018A");
  EXPECT_EQ(GridCell(grid, 0x18A, 1), "");
  EXPECT_EQ(TextOf(f.Get(Control::kChecksum)), L"0x0DFB");
  EXPECT_TRUE(f.window->IsRed(Control::kChecksum));
  EXPECT_TRUE(f.window->IsRed(Control::kDate));
  EXPECT_NE(TextOf(f.Get(Control::kDate)), L"-");
  EXPECT_EQ(TextOf(f.Get(Control::kFileName)), L"blink.inhx32.hex");
  EXPECT_THAT(ReadText(f.dir / "test.log"), testing::EndsWith("OK\r\n"));
  const settings::Settings saved = settings::LoadSettings(f.dir / "picupload.ini");
  EXPECT_EQ(saved.port, port);
  EXPECT_EQ(saved.initialFolder, f.dir.Path().string() + "\\");

  std::map<Control, HFONT> fontsWhenRed;
  for (const Control label : {Control::kDate, Control::kChecksum})
    fontsWhenRed[label] = reinterpret_cast<HFONT>(SendMessageW(f.Get(label), WM_GETFONT, 0, 0));

  // Again with the previous file: the same image, both labels black.
  f.Click(Control::kPreviousFile);
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages.size(), 2u);
  EXPECT_FALSE(f.window->IsRed(Control::kChecksum));
  EXPECT_FALSE(f.window->IsRed(Control::kDate));
  // Turned black, the labels keep the font they had when red (the date has one of its own,
  // that fits the longest date) and their whole text.
  for (const Control label : {Control::kDate, Control::kChecksum}) {
    const HWND control = f.Get(label);
    const auto own = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    EXPECT_EQ(own, fontsWhenRed.at(label)) << Utf8(TextOf(control));
    const SIZE extent = Extent(control, own != nullptr ? own : f.window->Font(), TextOf(control));
    const RECT rect = ClientRect(control);
    EXPECT_LE(extent.cx, rect.right - rect.left) << Utf8(TextOf(control));
    EXPECT_LE(extent.cy, rect.bottom - rect.top) << Utf8(TextOf(control));
  }
}

// The message box the UI thread `thread` shows, once it stands; nullptr after `tries` waits.
HWND BoxOfThread(DWORD thread, int tries) {
  for (int i = 0; i < tries; ++i) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND window, LPARAM result) -> BOOL {
          wchar_t name[16] = {};
          GetClassNameW(window, name, 16);
          if (std::wstring(name) != L"#32770" || !IsWindowVisible(window)) return TRUE;
          *reinterpret_cast<HWND*>(result) = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found != nullptr) return found;
    Sleep(10);
  }
  return nullptr;
}

// An outcome box that closed at once under a key held down since before it appeared would go
// unread: only a key pressed while it is up closes it.
TEST(Win32Dialogs, AKeyHeldFromBeforeTheBoxDoesNotCloseIt) {
  const DWORD uiThread = GetCurrentThreadId();
  std::atomic<bool> found{false}, openAfterRepeats{false}, closedByPress{false};
  std::thread keys([&] {
    const HWND box = BoxOfThread(uiThread, 1000);
    if (box == nullptr) return;
    found = true;
    const HWND ok = GetDlgItem(box, IDOK);
    const HWND target = ok != nullptr ? ok : box;
    // Repeat count 1; bit 30: the key was already down.
    for (int i = 0; i < 3; ++i) PostMessageW(target, WM_KEYDOWN, VK_RETURN, 1 | (LPARAM{1} << 30));
    Sleep(300);
    openAfterRepeats = IsWindow(box) && IsWindowVisible(box);
    PostMessageW(target, WM_KEYDOWN, VK_RETURN, 1);
    for (int i = 0; i < 300 && IsWindow(box); ++i) Sleep(10);
    closedByPress = !IsWindow(box);
    // Bounded: whatever the keys did, the box goes, so the test ends.
    if (IsWindow(box)) PostMessageW(box, WM_CLOSE, 0, 0);
  });
  win32::Dialogs dialogs;
  dialogs.ShowMessage(support::kSuccessBox);
  keys.join();
  ASSERT_TRUE(found) << "no box appeared";
  EXPECT_TRUE(openAfterRepeats) << "the repeats of a held key closed the box";
  EXPECT_TRUE(closedByPress) << "a key pressed anew did not close the box";
}

// The arrows still repeat while a box runs: holding Down moves through the chooser's list.
TEST(Win32Dialogs, AHeldArrowStillMovesThroughTheChoosersList) {
  const DWORD uiThread = GetCurrentThreadId();
  std::thread keys([&] {
    const HWND chooser = BoxOfThread(uiThread, 1000);
    if (chooser == nullptr) return;
    const HWND list = FindWindowExW(chooser, nullptr, L"ListBox", nullptr);
    // A press, then two repeats (bit 30: the key was already down).
    for (const LPARAM repeat : {LPARAM{0}, LPARAM{1} << 30, LPARAM{1} << 30})
      PostMessageW(list != nullptr ? list : chooser, WM_KEYDOWN, VK_DOWN, 1 | repeat);
    Sleep(300);
    PostMessageW(chooser, WM_COMMAND, IDOK, 0);
  });
  win32::Dialogs dialogs;
  const std::optional<std::size_t> chosen =
      dialogs.ChoosePort("ports", {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}, 1);
  keys.join();
  EXPECT_EQ(chosen, std::optional<std::size_t>(4))
      << "the repeats of a held arrow were dropped, or the list did not start at row 1";
}

TEST(Win32Window, CancelDuringDetection) {
  const int port = EnvPort("PICUPLOAD_TEST_SILENT_COM");
  if (port == 0) GTEST_SKIP() << "no silent simulator on a COM port";
  WindowFixture f("[COM]\r\nPort=" + std::to_string(port) + "\r\n");
  f.dialogs.files.push_back(f.Copy("blink.inhx32.hex"));
  f.Click(Control::kGo);
  ASSERT_TRUE(PumpUntil([&] { return TextOf(f.Get(Control::kAttempts)) == L"3/100"; }, 20000))
      << "the attempts label reads " << Utf8(TextOf(f.Get(Control::kAttempts)));
  f.Click(Control::kGo);  // "Cancel !"
  EXPECT_EQ(TextOf(f.Get(Control::kGo)), L"Cancel !");
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{"Programmation has been canceled !"});
  EXPECT_EQ(TextOf(f.Get(Control::kGo)), L"Go !");
}

TEST(Win32Window, ClosingDuringARunStopsTheWorker) {
  const int port = EnvPort("PICUPLOAD_TEST_SILENT_COM");
  if (port == 0) GTEST_SKIP() << "no silent simulator on a COM port";
  WindowFixture f("[COM]\r\nPort=" + std::to_string(port) + "\r\n");
  f.dialogs.files.push_back(f.Copy("blink.inhx32.hex"));
  f.Click(Control::kGo);
  ASSERT_TRUE(PumpUntil([&] { return TextOf(f.Get(Control::kAttempts)) == L"2/100"; }, 20000));
  const auto start = std::chrono::steady_clock::now();
  SendMessageW(f.window->Handle(), WM_CLOSE, 0, 0);
  // The worker stops before its next poll; Wine's serial layer takes a while to close the port.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(IsWindow(f.window->Handle()));
  EXPECT_FALSE(f.window->Running());
  // The close has joined the worker: what it left queued is dispatched now, and must show
  // nothing.
  PumpQueued();
  EXPECT_TRUE(f.dialogs.messages.empty());
}

}  // namespace
}  // namespace picupload::win32
