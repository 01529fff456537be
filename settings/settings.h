#pragma once
// The three choices kept from one use to the next, in an INI file beside the executable. Free of
// any toolkit: the window and the command line read the same file.
#include <filesystem>
#include <optional>
#include <string>

#include "common/board_values.h"
#include "common/error.h"
#include "common/kept_texts.h"
#include "common/port_names.h"

namespace picupload::settings {

using kept::kDefaultInitialFolder;

struct Settings {
  int port = 1;  // COM port number, shown by the window within 1 to 255
  bool bluetooth = false;
  std::string initialFolder = kDefaultInitialFolder;  // UTF-8
};

// What a load found. `problem` is set when the file exists but cannot be read as a whole (a
// folder, a FIFO or device, unreadable, too large, a NUL byte, not INI text): the values are
// then the defaults, and the file must not be rewritten, or what it holds would be lost.
struct SettingsReport {
  Settings settings;
  std::optional<std::string> problem;
};
struct DeviceMapReport {
  DeviceMap devices;
  std::optional<std::string> problem;
};

// A save refused because the existing file cannot be read as a whole; what() is the problem.
class UnreadableSettings : public Error {
 public:
  using Error::Error;
};

// The executable's path with its extension replaced by ".ini" (added when it has none).
std::filesystem::path SettingsPath(const std::filesystem::path& executable);

// Decimal with an optional sign, or hexadecimal with "0x" or "$"; anything else gives `fallback`.
int ParseIniInteger(const std::string& text, int fallback);

// A missing file or key gives the defaults, with no problem. Never blocks (a FIFO is refused
// without waiting for a writer) and never throws for what the file system reports.
SettingsReport LoadSettingsReport(const std::filesystem::path& path);
Settings LoadSettings(const std::filesystem::path& path);

// Writes COM/Port, Paths/Default, BlueTooth/Enabled into the file as it is: every other line
// keeps its bytes, new lines take the file's line end (LF for a new file), and the file keeps
// its permission mode (on Windows its attributes: hidden, system). The text goes to a temporary
// file in the same folder, renamed over the old one, so a failed save leaves the old file
// whole. A folder path holding a line break cannot be stored and is left as it was. Throws
// UnreadableSettings(problem) without writing when the existing file cannot be read as a whole,
// and Error("Unable to write to <path>") when the file is read-only or cannot be written.
void SaveSettings(const std::filesystem::path& path, const Settings& settings);

// [Devices]: COM<n>=<device path>, how port numbers reach devices on POSIX. The same rules as
// LoadSettingsReport; a problem leaves the map empty.
DeviceMapReport LoadDeviceMapReport(const std::filesystem::path& path);
DeviceMap LoadDeviceMap(const std::filesystem::path& path);

// [COM] Port= as the window saved it, when the file holds a usable one (1 to 255), with the
// window's [BlueTooth] Enabled=: the port the command line polls when it is given none. A file
// that cannot be read gives none.
std::optional<SavedPort> LoadSavedPort(const std::filesystem::path& path);

// Sets [Devices] <entry.key>=<entry.value>, editing the file as SaveSettings does and with the
// same failures. A key that names the same port in another spelling (com3, COM03) is the one
// changed, so no second entry for the port appears.
void SaveDevicesEntry(const std::filesystem::path& path, const DevicesEntry& entry);

// The same reading and editing over the file's text in memory, as the file layer hands it over
// (read whole, no NUL byte: the file layer refuses those before any parsing): what a load and a
// save do between reading and replacing the file. `path` only names the file in messages.
SettingsReport ParseSettingsText(const std::string& text, const std::filesystem::path& path);
DeviceMapReport ParseDeviceMapText(const std::string& text, const std::filesystem::path& path);
// `text` as SaveSettings would write it; throws as SaveSettings does for what the text holds.
std::string SettingsTextWith(const std::string& text, const Settings& settings,
                             const std::filesystem::path& path);

// How the board's reset is wired to the adapter, as Reset= names it: the line the command line's
// --reset names, read by the same reader.
using ResetWiring = ResetLine;

// The bounds of FrameWords=, which are --frame-words' own.
inline constexpr int kFewestFrameWords = kFrameWordsBounds.low;
inline constexpr int kMostFrameWords = kFrameWordsBounds.high;

// What the user alone writes under [COM] for a board and its bootloader, checked; the window's
// save never writes these keys. An absent key or an empty value is left empty.
struct BoardSettings {
  std::optional<ResetWiring> reset;    // Reset=dtr|rts|none, any case
  std::optional<bool> resetInverted;   // ResetInvert=1|0
  std::optional<int> resetEveryPolls;  // ResetEvery=, polls between pulses, 0 to 100
  std::optional<int> frameWords;       // FrameWords=, kFewestFrameWords to kMostFrameWords
  // RunAfterUpload=1|0: after a successful upload, pulse the reset line once so that the new
  // program starts (the command line's --run); with Reset=dtr or rts only.
  std::optional<bool> runAfterUpload;
};

// A file that cannot be read whole gives no values (LoadSettingsReport tells why). A value that
// cannot be used throws Error naming the key, the file and what it takes: a reset silently not
// pulsed, or frames silently not merged, would look like a board or a link that does not work.
BoardSettings LoadBoardSettings(const std::filesystem::path& path);

}  // namespace picupload::settings
