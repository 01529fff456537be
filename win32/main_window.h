#pragma once
// The window on Windows, on the Win32 API and the common controls: creates its controls from
// the control table (scaled to the screen's DPI), forwards clicks to the form logic and shows
// what it sets. Its behaviour is window::Form's.
#include <windows.h>

#include <commctrl.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link/clock.h"
#include "win32/worker_host.h"
#include "window/form.h"
#include "window/view.h"

namespace picupload::win32 {

class MainWindow final : private window::View {
 public:
  // Creates the window, hidden; `executable` places the settings file and the log beside it.
  MainWindow(window::Dialogs& dialogs, std::filesystem::path executable);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void Show(int how);
  HWND Handle() const { return window_; }
  // The control's window (for the spin edit: its edit; the up-down is SpinButtons()).
  HWND ControlHandle(window::Control control) const;
  HWND SpinButtons() const { return spinButtons_; }
  // Pixels of the screen per 96-dpi pixel of the control table, as a ratio.
  int Dpi() const { return dpi_; }
  int Scaled(int pixels) const { return MulDiv(pixels, dpi_, 96); }
  HFONT Font() const { return font_; }
  // The file date's longest text in the user's language (for tests: it must fit).
  std::wstring LongestDate() { return LongestDateText(); }
  bool IsRed(window::Control control) const { return red_[Index(control)]; }
  // The status bar's panel texts are not window texts.
  std::wstring PanelText(window::Control panel) const;
  // What the control's tooltip shows.
  std::wstring ToolTipText(window::Control control) const;
  bool Running() const { return form_->Running(); }
  const window::CodeGrid& Grid() const { return form_->Grid(); }
  // Posts WM_QUIT when the window is destroyed (the program's window; not in tests).
  void QuitOnDestroy() { quitOnDestroy_ = true; }

 private:
  static constexpr std::size_t kControlCount = window::kControls.size();
  static std::size_t Index(window::Control control) { return static_cast<std::size_t>(control); }
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK GaugeProcedure(HWND gauge, UINT message, WPARAM wParam, LPARAM lParam,
                                         UINT_PTR id, DWORD_PTR data);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Notify(const NMHDR& header, LPARAM lParam);
  void CreateControls();
  std::wstring LongestDateText();
  HFONT FittingFont(const std::vector<std::pair<std::wstring, int>>& texts) const;
  void SizeLabelToText(window::Control control);
  // The number the spin edit's text stands for: brought into the range, the lowest when it is
  // not a number.
  int PortInText() const;
  int NormalizedPort();
  void CreateToolTips();

  // window::View
  void SetText(window::Control control, const std::string& text) override;
  void SetRed(window::Control control, bool red) override;
  void SetEnabled(window::Control control, bool enabled) override;
  void SetVisible(window::Control control, bool visible) override;
  bool Checked(window::Control control) override;
  void SetChecked(window::Control control, bool checked) override;
  void SetToolTip(window::Control control, const std::string& text) override;
  int PortNumber() override;
  void SetPortNumber(int port) override;
  void SetProgress(int percent) override;
  void ShowGrid(const window::CodeGrid& grid) override;
  window::LocaleNames Locale() override;

  link::SystemClock clock_;
  Win32UiThread uiThread_;
  HWND window_ = nullptr;
  HWND spinButtons_ = nullptr;
  HWND toolTips_ = nullptr;
  bool settingPort_ = false;  // the form sets the number: no change to report back
  HFONT font_ = nullptr;
  HFONT statusFont_ = nullptr;  // the status bar's: its panels are narrow for their texts
  HFONT gridFont_ = nullptr;
  HFONT dateFont_ = nullptr;  // the file date's: the longest date runs to the window's edge
  HIMAGELIST rowHeight_ = nullptr;
  int dpi_ = 96;
  bool quitOnDestroy_ = false;
  std::array<HWND, kControlCount> controls_{};
  std::array<bool, kControlCount> red_{};
  std::wstring cellText_;  // what the grid shows of the cell it asked for last
  std::unique_ptr<window::Form> form_;
};

}  // namespace picupload::win32
