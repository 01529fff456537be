#pragma once
// The window's controls as the user sees them: one table of names, kinds, rectangles and first
// texts, from which the Qt view and the Win32 view create their controls. Rectangles are in
// pixels at 96 dpi, within the client area.
#include <array>
#include <cstddef>

#include "common/kept_texts.h"

namespace picupload::window {

using kept::kWindowCaption;
// Captions the outcome box, the default error box and the taskbar button.
using kept::kApplicationTitle;
inline constexpr int kClientWidth = 244;
inline constexpr int kClientHeight = 549;
// "MS Sans Serif" 8 pt: 11 pixels at 96 dpi.
inline constexpr char kFontFace[] = "MS Sans Serif";
inline constexpr int kFontPixels = 11;

enum class Control {
  kGo,
  kPreviousFile,
  kGrid,
  kAttemptsCaption,
  kAttempts,
  kProtectBootloader,
  kGauge,
  kDateCaption,
  kDate,
  kChecksumCaption,
  kChecksum,
  kFileNameCaption,
  kFileName,
  kPortCaption,
  kPort,
  kChoosePort,  // opens the port chooser
  kBluetooth,
  kStatusBar,
  kStatusText,  // the status bar's first panel
  kSignature,   // its second panel
};

enum class Kind {
  kButton,
  kSmallButton,  // a short text beside the control it serves, as a "…" button is
  kGrid,
  kLabel,
  kWrappingCheckBox,
  kGauge,
  kSpinEdit,
  kCheckBox,
  kStatusBar,
  kStatusPanel,
};

struct ControlSpec {
  Control id;
  const char* name;
  Kind kind;
  // Left and top within the client area (a status panel: within the status bar); a width and
  // height of 0 size the control to its text, as a label does.
  int x, y, width, height;
  const char* text;  // what it shows before the settings are loaded
  bool enabled = true;
  bool visible = true;
};

inline constexpr std::array<ControlSpec, 20> kControls{{
    {Control::kGo, "goButton", Kind::kButton, 28, 8, 157, 25, "GO !"},
    {Control::kPreviousFile, "previousFileButton", Kind::kButton, 27, 39, 157, 25,
     "GO with previous file !", false},
    {Control::kGrid, "codeGrid", Kind::kGrid, 27, 68, 163, 295, ""},
    {Control::kAttemptsCaption, "attemptsCaption", Kind::kLabel, 28, 366, 0, 0,
     "Boot loader attempts :"},
    {Control::kAttempts, "attemptsLabel", Kind::kLabel, 137, 366, 0, 0, "?"},
    {Control::kProtectBootloader, "protectBootloaderBox", Kind::kWrappingCheckBox, 8, 388, 213, 25,
     "Do not erase bootloader address space (0x1FA0 to 0x1FFF)"},
    {Control::kGauge, "progressGauge", Kind::kGauge, 8, 420, 228, 21, "", true, false},
    {Control::kDateCaption, "dateCaption", Kind::kLabel, 9, 447, 0, 0, "File date :"},
    {Control::kDate, "dateLabel", Kind::kLabel, 60, 447, 0, 0, "-"},
    {Control::kChecksumCaption, "checksumCaption", Kind::kLabel, 9, 464, 0, 0, "Checksum :"},
    {Control::kChecksum, "checksumLabel", Kind::kLabel, 72, 464, 0, 0, "-"},
    {Control::kFileNameCaption, "fileNameCaption", Kind::kLabel, 8, 481, 0, 0, "File name :"},
    {Control::kFileName, "fileNameLabel", Kind::kLabel, 65, 481, 0, 0, "-"},
    {Control::kPortCaption, "portCaption", Kind::kLabel, 10, 506, 0, 0, "PORT COM : "},
    {Control::kPort, "portSpin", Kind::kSpinEdit, 78, 502, 49, 22, "3"},
    // Against the number it sets, as wide as a tool button's "…" needs; the Bluetooth box moves
    // right of it, keeping the room its caption takes in the window's font, to the edge.
    {Control::kChoosePort, "choosePortButton", Kind::kSmallButton, 127, 502, 24, 22, "\u2026"},
    {Control::kBluetooth, "bluetoothBox", Kind::kCheckBox, 152, 505, 92, 17, "Over BlueTooth"},
    {Control::kStatusBar, "statusBar", Kind::kStatusBar, 0, 530, 244, 19, ""},
    {Control::kStatusText, "statusText", Kind::kStatusPanel, 0, 0, 100, 19, ""},
    {Control::kSignature, "signatureText", Kind::kStatusPanel, 100, 0, 50, 19, ""},
}};

// The keyboard's tab order; the chooser's button follows the number it sets.
inline constexpr std::array<Control, 7> kTabOrder{Control::kGo,
                                                  Control::kPort,
                                                  Control::kChoosePort,
                                                  Control::kGrid,
                                                  Control::kProtectBootloader,
                                                  Control::kPreviousFile,
                                                  Control::kBluetooth};

// The grid: two columns of 64 pixels, rows of 16.
inline constexpr int kGridColumnWidth = 64;
inline constexpr int kGridRowHeight = 16;
// The port chooser's title, also the tooltip of the button that opens it, and what its caption
// adds when the system has no serial port to offer.
inline constexpr char kPortChooserTitle[] = "Serial ports";
inline constexpr char kNoPortFound[] = "No serial port found";

// The spin edit's range.
inline constexpr int kPortMin = 1;
inline constexpr int kPortMax = 255;

constexpr const ControlSpec& Spec(Control id) {
  return kControls[static_cast<std::size_t>(id)];
}

// Each row of the table sits at the index of its id, so Spec() is a lookup.
static_assert([] {
  for (std::size_t i = 0; i < kControls.size(); ++i)
    if (static_cast<std::size_t>(kControls[i].id) != i) return false;
  return true;
}());

}  // namespace picupload::window
