#include "settings/settings.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <system_error>
#include <vector>

#include "common/file.h"
#include "settings/ini_text.h"

namespace picupload::settings {

namespace {
constexpr char kCom[] = "COM";
constexpr char kBlueTooth[] = "BlueTooth";
constexpr char kPaths[] = "Paths";
constexpr char kDevices[] = "Devices";
// ResetInvert= is a number where the command line has a flag.
// A key that is on or off: ResetInvert=, RunAfterUpload=.
constexpr CountBounds kOnOrOffBounds{0, 1, "1 or 0"};
constexpr std::size_t kTextLimit = 2047;  // what a 2048-character buffer lets through
// Three keys and a port list take a few hundred bytes; anything near this is not ours.
constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

using Key = IniKey;

std::string ProblemText(const std::filesystem::path& path, const std::string& reason) {
  return "Unable to read " + PathText(path) + " (" + reason +
         "): the defaults are used and the file is left as it is";
}

// The system's reason as a clause: Windows ends its texts with a period and a line break.
std::string OsText(std::error_code code) {
  std::string text = code.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

std::string RefusalText(FileRefused::Reason reason) {
  switch (reason) {
    case FileRefused::Reason::kFolder:
      return "it is a folder";
    case FileRefused::Reason::kTooLarge:
      return "it is over 1 MB";
    case FileRefused::Reason::kNulByte:
      // The INI component stops at a NUL: whatever follows would be invisible, and lost on a
      // save.
      return "it contains a NUL byte";
    case FileRefused::Reason::kNotRegular:
      break;
  }
  return "it is not a regular file";
}

// The settings file as found: absent, or its bytes and what it must keep (mode and owner on
// POSIX, attributes on Windows), or why it cannot be read whole.
struct ExistingFile {
  bool exists = false;
  std::string bytes;
  KeptAttributes kept;
  std::optional<std::string> reason;
};

ExistingFile ReadExisting(const std::filesystem::path& path) {
  ExistingFile file;
  try {
    // Others may keep writing it; what is read is one whole file either way.
    WholeFile whole = ReadWholeFile(
        path, {.maxBytes = kMaxSettingsBytes, .refuseNul = true, .shareWithWriters = true});
    file.exists = true;
    file.bytes = std::move(whole.bytes);
    file.kept = whole.kept;
  } catch (const FileRefused& e) {
    file.exists = true;
    file.reason = RefusalText(e.Why());
  } catch (const IoError& e) {
    if (IsMissingFile(e.Code())) return file;
    file.exists = true;
    file.reason = OsText(e.Code());
  }
  return file;
}

// Reads `text` into `ini`; the problem text when it is not INI text.
std::optional<std::string> ParseIni(Ini& ini, const std::string& text,
                                    const std::filesystem::path& path) {
  try {
    if (ini.ini.LoadData(text) < 0) return ProblemText(path, "it is not INI text");
    return std::nullopt;
  } catch (const std::exception& e) {
    ini.ini.Reset();
    return ProblemText(path, e.what());
  }
}

// Loads the file into `ini`; the problem text when it exists but cannot be read as a whole.
std::optional<std::string> LoadIni(Ini& ini, const std::filesystem::path& path) {
  try {
    const ExistingFile file = ReadExisting(path);
    if (file.reason) return ProblemText(path, *file.reason);
    return ParseIni(ini, file.bytes, path);
  } catch (const std::exception& e) {
    ini.ini.Reset();
    return ProblemText(path, e.what());
  }
}

}  // namespace

std::filesystem::path SettingsPath(const std::filesystem::path& executable) {
  std::filesystem::path path = executable;
  return path.replace_extension(".ini");
}

namespace {

// An integer as the file's integers are written; nothing for any other text.
std::optional<int> IniInteger(const std::string& text) {
  return ReadSettingsInteger(text);
}

}  // namespace

int ParseIniInteger(const std::string& text, int fallback) {
  return IniInteger(text).value_or(fallback);
}

namespace {

// [BlueTooth] Enabled=, as the window and the command line both read it: off unless a number
// other than 0.
bool BluetoothEnabled(const Ini& ini) {
  const char* enabled = ini.ini.GetValue(kBlueTooth, "Enabled");
  return enabled != nullptr && ParseIniInteger(enabled, 0) != 0;
}

Settings SettingsIn(const Ini& ini) {
  Settings settings;
  if (const char* port = ini.ini.GetValue(kCom, "Port")) settings.port = ParseIniInteger(port, 1);
  settings.bluetooth = BluetoothEnabled(ini);
  if (const char* dir = ini.ini.GetValue(kPaths, "Default"))
    settings.initialFolder = std::string(dir).substr(0, kTextLimit);
  return settings;
}

DeviceMap DevicesIn(const Ini& ini) {
  DeviceMap devices;
  CSimpleIniA::TNamesDepend keys;
  ini.ini.GetAllKeys(kDevices, keys);
  for (const auto& key : keys) {
    const auto port = ComPortNumber(key.pItem);
    const char* value = ini.ini.GetValue(kDevices, key.pItem);
    if (port && value != nullptr) devices[*port] = value;
  }
  return devices;
}

}  // namespace

SettingsReport LoadSettingsReport(const std::filesystem::path& path) {
  SettingsReport report;
  Ini ini;
  report.problem = LoadIni(ini, path);
  if (!report.problem) report.settings = SettingsIn(ini);
  return report;
}

SettingsReport ParseSettingsText(const std::string& text, const std::filesystem::path& path) {
  SettingsReport report;
  Ini ini;
  report.problem = ParseIni(ini, text, path);
  if (!report.problem) report.settings = SettingsIn(ini);
  return report;
}

Settings LoadSettings(const std::filesystem::path& path) {
  return LoadSettingsReport(path).settings;
}

namespace {

using KeysFor = std::function<std::vector<Key>(const CSimpleIniA& existing)>;

// `bytes` with the keys `keysFor` gives for them set, and nothing else of them changed. Throws
// UnreadableSettings for a text that cannot be edited so, `failure` for a value it cannot hold.
std::string EditedText(const std::string& bytes, const KeysFor& keysFor,
                       const std::filesystem::path& path, const Error& failure) {
  Ini read;
  if (read.ini.LoadData(bytes) < 0)
    throw UnreadableSettings(ProblemText(path, "it is not INI text"));
  const std::vector<Key> keys = keysFor(read.ini);
  for (const Key& key : keys)
    if (!IsStorableValue(key.value)) throw failure;
  std::string text = EditIniText(bytes, keys);
  if (!EditChangesOnly(bytes, text, keys))
    throw UnreadableSettings(
        ProblemText(path, "it cannot be edited without changing its other settings"));
  return text;
}

Error WriteFailure(const std::filesystem::path& path) {
  return Error("Unable to write to " + PathText(path));
}

// Sets the keys `keysFor` gives for the file as it was read, changing nothing else of it.
void EditSettingsFile(const std::filesystem::path& path, const KeysFor& keysFor) {
  const Error failure = WriteFailure(path);
  try {
    const ExistingFile existing = ReadExisting(path);
    if (existing.reason) throw UnreadableSettings(ProblemText(path, *existing.reason));
    // Through a link, the file it leads to is the one written (made when the link dangles) and
    // the link stays. A link into a folder that is not there cannot be saved through: making
    // the folder is the user's call (a drive not mounted, a folder moved away).
    std::filesystem::path target;
    try {
      target = FollowLinks(path);
    } catch (const IoError&) {
      throw failure;
    }
    if (target != path) {
      const std::filesystem::path folder = target.parent_path();
      std::error_code error;
      if (!folder.empty() &&
          std::filesystem::status(folder, error).type() == std::filesystem::file_type::not_found)
        throw Error(std::string(failure.what()) + ": it is a link to " + PathText(target) +
                    ", and its folder " + PathText(folder) +
                    " does not exist; make that folder, or point the link elsewhere");
    }
    const std::string text = EditedText(existing.bytes, keysFor, path, failure);
    if (existing.exists && !MayReplace(target, existing.kept)) throw failure;
    try {
      ReplaceFileAtomically(target, text, existing.exists ? &existing.kept : nullptr);
    } catch (const IoError&) {
      throw failure;
    }
  } catch (const Error&) {
    throw;
  } catch (const std::exception&) {
    throw failure;
  }
}

std::vector<Key> SettingsKeys(const Settings& settings) {
  std::vector<Key> keys = {{kCom, "Port", std::to_string(settings.port)}};
  // A folder the file cannot hold is left as it was; the other keys are saved all the same.
  if (IsStorableValue(settings.initialFolder))
    keys.push_back({kPaths, "Default", settings.initialFolder});
  keys.push_back({kBlueTooth, "Enabled", settings.bluetooth ? "1" : "0"});
  return keys;
}

}  // namespace

void SaveSettings(const std::filesystem::path& path, const Settings& settings) {
  EditSettingsFile(path, [&](const CSimpleIniA&) { return SettingsKeys(settings); });
}

std::string SettingsTextWith(const std::string& text, const Settings& settings,
                             const std::filesystem::path& path) {
  const Error failure = WriteFailure(path);
  try {
    return EditedText(
        text, [&](const CSimpleIniA&) { return SettingsKeys(settings); }, path, failure);
  } catch (const Error&) {
    throw;
  } catch (const std::exception&) {
    throw failure;
  }
}

void SaveDevicesEntry(const std::filesystem::path& path, const DevicesEntry& entry) {
  EditSettingsFile(path, [&](const CSimpleIniA& existing) {
    const std::optional<int> port = ComPortNumber(entry.key);
    std::vector<Key> keys;
    CSimpleIniA::TNamesDepend names;
    existing.GetAllKeys(kDevices, names);
    for (const auto& name : names)
      if (port && ComPortNumber(name.pItem) == port)
        keys.push_back({kDevices, name.pItem, entry.value});
    if (keys.empty()) keys.push_back({kDevices, entry.key, entry.value});
    return keys;
  });
}

DeviceMapReport LoadDeviceMapReport(const std::filesystem::path& path) {
  DeviceMapReport report;
  Ini ini;
  report.problem = LoadIni(ini, path);
  if (!report.problem) report.devices = DevicesIn(ini);
  return report;
}

DeviceMapReport ParseDeviceMapText(const std::string& text, const std::filesystem::path& path) {
  DeviceMapReport report;
  Ini ini;
  report.problem = ParseIni(ini, text, path);
  if (!report.problem) report.devices = DevicesIn(ini);
  return report;
}

DeviceMap LoadDeviceMap(const std::filesystem::path& path) {
  return LoadDeviceMapReport(path).devices;
}

std::optional<SavedPort> LoadSavedPort(const std::filesystem::path& path) {
  Ini ini;
  if (LoadIni(ini, path)) return std::nullopt;
  const char* text = ini.ini.GetValue(kCom, "Port");
  if (text == nullptr) return std::nullopt;
  const int port = ParseIniInteger(text, 0);
  if (port < 1 || port > 255) return std::nullopt;
  return SavedPort{.number = port, .bluetooth = BluetoothEnabled(ini)};
}

BoardSettings LoadBoardSettings(const std::filesystem::path& path) {
  BoardSettings board;
  Ini ini;
  if (LoadIni(ini, path)) return board;
  const auto valueOf = [&](const char* key) -> std::optional<std::string> {
    const char* value = ini.ini.GetValue(kCom, key);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  // "FrameWords= in [COM] of /x/picupload.ini": the key as the user wrote it, and where.
  const auto keyIn = [&](const char* key) {
    return std::string(key) + "= in [" + kCom + "] of " + PathText(path);
  };
  const auto refused = [&](const char* key, const std::string& value, const char* takes) {
    return Error(ValueRefusedText(keyIn(key), takes, value));
  };
  // The command line's --reset-every and --frame-words take the same counts, in other spellings.
  const auto count = [&](const char* key, const CountBounds& bounds) {
    const std::optional<std::string> value = valueOf(key);
    if (!value) return std::optional<int>();
    const std::optional<int> number = ReadCount(*value, bounds, ValueSpelling::kSettingsFile);
    if (!number) throw refused(key, *value, bounds.takes);
    return number;
  };

  if (const std::optional<std::string> reset = valueOf("Reset")) {
    board.reset = ReadResetLine(*reset, ValueSpelling::kSettingsFile);
    if (!board.reset) throw refused("Reset", *reset, kResetLineTakes);
  }
  if (const std::optional<int> inverted = count("ResetInvert", kOnOrOffBounds))
    board.resetInverted = *inverted != 0;
  if (const std::optional<int> run = count("RunAfterUpload", kOnOrOffBounds))
    board.runAfterUpload = *run != 0;
  board.resetEveryPolls = count("ResetEvery", kResetEveryBounds);
  board.frameWords = count("FrameWords", kFrameWordsBounds);
  return board;
}

}  // namespace picupload::settings
