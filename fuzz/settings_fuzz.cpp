// Any bytes as the settings file: loading never fails; a file that cannot be read whole is never
// written; a save changes only its own values and reads back as written.
#include <stdlib.h>  // mkdtemp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "settings/settings.h"

namespace {
namespace settings = picupload::settings;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A folder of this process's own, made by mkdtemp: a fixed name in the shared temporary folder
// could already exist, made by someone else or a link planted there. Removed at exit.
class OwnFolder {
 public:
  OwnFolder() {
    std::string name =
        (std::filesystem::temp_directory_path() / "picupload-settings-fuzz-XXXXXX").string();
    Check(::mkdtemp(name.data()) != nullptr);
    path_ = name;
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  ~OwnFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& Dir() {
  static const OwnFolder folder;
  return folder.Path();
}

std::string Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines of `text` without their line ends (LF, CR LF or CR).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t stop = text.find_first_of("\r\n", at);
    lines.push_back(text.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
    if (stop == std::string::npos) break;
    at = stop + (text.compare(stop, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

// Every line of `before` that holds no "=" (comments, sections, unknown text) is in `after`, in
// the same order: the lines with "=" are the only ones a save may change.
bool KeepsLinesWithoutValues(const std::string& before, const std::string& after) {
  const std::vector<std::string> old = Lines(before), edited = Lines(after);
  std::size_t at = 0;
  for (const std::string& line : old) {
    if (line.find('=') != std::string::npos) continue;
    while (at < edited.size() && edited[at] != line) ++at;
    if (at == edited.size()) return false;
    ++at;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = Dir() / "picupload.ini";
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << input;

  const settings::SettingsReport loaded = settings::LoadSettingsReport(path);
  const settings::DeviceMapReport devices = settings::LoadDeviceMapReport(path);
  Check(loaded.problem == devices.problem);
  // Only a NUL byte (or a size no fuzzer input reaches) makes bytes unreadable as INI text.
  Check(loaded.problem.has_value() == (input.find('\0') != std::string::npos));
  Check(loaded.settings.initialFolder.size() <= 2047);
  for (const auto& [port, device] : devices.devices) Check(port >= 1 && port <= 255);

  const settings::Settings mine{12, true, "/home/fw/"};
  if (loaded.problem) {
    try {
      settings::SaveSettings(path, mine);
      Check(false);
    } catch (const settings::UnreadableSettings&) {
    }
    Check(Bytes(path) == input);
    return 0;
  }

  // A save either keeps every promise or refuses, leaving the file as it was.
  try {
    settings::SaveSettings(path, mine);
  } catch (const settings::UnreadableSettings&) {
    Check(Bytes(path) == input);
    return 0;
  }
  const std::string saved = Bytes(path);
  const settings::Settings back = settings::LoadSettings(path);
  Check(back.port == 12 && back.bluetooth && back.initialFolder == "/home/fw/");
  Check(settings::LoadDeviceMap(path) == devices.devices);
  Check(KeepsLinesWithoutValues(input, saved));
  // Saving the same values again changes nothing.
  settings::SaveSettings(path, mine);
  Check(Bytes(path) == saved);

  // Integers written either way read back as themselves.
  if (size >= 4) {
    std::int32_t n;
    std::memcpy(&n, data, 4);
    Check(settings::ParseIniInteger(std::to_string(n), 7) == n);
    char hex[16];
    std::snprintf(hex, sizeof hex, "$%X", static_cast<unsigned>(n));
    Check(settings::ParseIniInteger(hex, 7) == n);
  }
  return 0;
}
