#pragma once
// The three choices kept from one use to the next, in an INI file beside the executable.
#include <filesystem>
#include <string>

#include "link/serial_port.h"

namespace picupload::ui {

struct Settings {
  int PortCom = 1;
  bool BlueTooth = false;
  std::string InitTialDir = "E:\\Projets\\Tarvosk\\Soft\\Pic\\progr\\";
};

// The executable's path with its extension replaced by ".ini" (added when it has none).
std::filesystem::path SettingsPath(const std::filesystem::path& executable);

// Decimal with an optional sign, or hexadecimal with "0x" or "$"; anything else gives `fallback`.
int ParseIniInteger(const std::string& text, int fallback);

// A missing file or key gives the defaults; nothing is reported.
Settings LoadSettings(const std::filesystem::path& path);

// Writes COM/Port, Paths/Default, BlueTooth/Enabled, keeping every other section and key. The
// whole file goes to a temporary file in the same folder, renamed over the old one, so a failed
// save leaves the old file whole. Throws image::Error("Unable to write to <path>").
void SaveSettings(const std::filesystem::path& path, const Settings& settings);

// [Devices]: COM<n>=<device path>, how port numbers reach devices on POSIX.
link::DeviceMap LoadDeviceMap(const std::filesystem::path& path);

}  // namespace picupload::ui
