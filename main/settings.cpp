/*
 * Keeps the port, Bluetooth flag and last folder, plus a [Devices] map, in an INI file handled
 * through SimpleIni. Loading reads the whole file, parses integers with ParseIniInteger and falls
 * back to the defaults for a missing file or key. Saving reloads the current file so that other
 * sections survive, sets the three keys, writes to a temporary file and renames it over the old
 * one.
 */
#include "main/settings.h"

#include <SimpleIni.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>

#include "image/error.h"
#include "image/file_access.h"

namespace picupload::ui {

namespace {
constexpr char kCom[] = "COM";
constexpr char kBlueTooth[] = "BlueTooth";
constexpr char kPaths[] = "Paths";
constexpr char kDevices[] = "Devices";
// Longer Paths/Default values are cut to this many bytes on load.
constexpr std::size_t kTextLimit = 2047;  // what a 2048-character buffer lets through

// False when the file cannot be opened or SimpleIni returns a negative error code.
bool LoadIni(CSimpleIniA& ini, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ini.LoadData(text) >= 0;
}
}  // namespace

std::filesystem::path SettingsPath(const std::filesystem::path& executable) {
  std::filesystem::path path = executable;
  return path.replace_extension(".ini");
}

// "-12" gives -12 and "0x1F" gives 31. An empty text, a bare sign, a bare "0x" or "$", or any
// stray character gives the fallback.
int ParseIniInteger(const std::string& text, int fallback) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int base = 10;
  if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
    base = 16;
    at += 2;
  } else if (text.compare(at, 1, "$") == 0) {
    base = 16;
    at += 1;
  }
  if (at >= text.size()) return fallback;
  long long value = 0;
  for (; at < text.size(); ++at) {
    const char ch = text[at];
    int digit;
    if (ch >= '0' && ch <= '9')
      digit = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f')
      digit = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F')
      digit = ch - 'A' + 10;
    else
      return fallback;
    value = value * base + digit;
    // Checked at each digit, so the value never exceeds 2^32 times the base and the long long
    // cannot overflow.
    if (value > 0xFFFFFFFFLL) return fallback;
  }
  if (base == 16) {
    // Hexadecimal covers the 32 bits, as for any integer setting: $FFFFFFFF is -1.
    const auto bits = static_cast<std::uint32_t>(value);
    const int result = static_cast<int>(bits);
    return negative ? -result : result;
  }
  if (negative) value = -value;
  // "3000000000" passes the 32-bit loop check but exceeds INT_MAX, so it gives the fallback;
  // "-2147483648" is kept.
  if (value < INT_MIN || value > INT_MAX) return fallback;
  return static_cast<int>(value);
}

Settings LoadSettings(const std::filesystem::path& path) {
  Settings settings;
  CSimpleIniA ini;
  // An unreadable or unparsable file gives all three defaults.
  if (!LoadIni(ini, path)) return settings;
  if (const char* port = ini.GetValue(kCom, "Port")) settings.PortCom = ParseIniInteger(port, 1);
  if (const char* bt = ini.GetValue(kBlueTooth, "Enabled"))
    settings.BlueTooth = ParseIniInteger(bt, 0) != 0;
  if (const char* dir = ini.GetValue(kPaths, "Default"))
    settings.InitTialDir = std::string(dir).substr(0, kTextLimit);
  return settings;
}

void SaveSettings(const std::filesystem::path& path, const Settings& settings) {
  // The error is built up front, so every failure below throws the same text.
  const image::Error failure("Unable to write to " + image::PathText(path));
  CSimpleIniA ini;
  ini.SetSpaces(false);  // Key=Value, as Windows writes INI files
  // The result is ignored: with no existing file, the INI simply starts empty.
  LoadIni(ini, path);
  ini.SetValue(kCom, "Port", std::to_string(settings.PortCom).c_str());
  ini.SetValue(kPaths, "Default", settings.InitTialDir.c_str());
  ini.SetValue(kBlueTooth, "Enabled", settings.BlueTooth ? "1" : "0");
  std::string text;
  if (ini.Save(text) < 0) throw failure;

  std::filesystem::path temporary = path;
  // For example, picupload.ini is written first as picupload.ini.tmp in the same folder.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw failure;
    out << text;
    out.flush();
    // A failed write removes the partial temporary file, so none is left behind.
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw failure;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    // The removal reuses the error code and its result is ignored; the rename failure is what gets
    // reported.
    std::filesystem::remove(temporary, error);
    throw failure;
  }
}

// A missing file gives an empty map. A key ComPortNumber gives no number for, or a key without a
// value, is skipped; COM3=/dev/ttyUSB0 maps port 3.
link::DeviceMap LoadDeviceMap(const std::filesystem::path& path) {
  link::DeviceMap devices;
  CSimpleIniA ini;
  if (!LoadIni(ini, path)) return devices;
  CSimpleIniA::TNamesDepend keys;
  ini.GetAllKeys(kDevices, keys);
  for (const auto& key : keys) {
    const auto port = link::ComPortNumber(key.pItem);
    const char* value = ini.GetValue(kDevices, key.pItem);
    if (port && value != nullptr) devices[*port] = value;
  }
  return devices;
}

}  // namespace picupload::ui
