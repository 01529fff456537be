// Any text as the settings file, in memory as the file layer hands it over: loading never fails,
// a save changes only its own values and reads back as written, and saving again changes
// nothing. The file layer's own refusals (a NUL byte, a folder, a FIFO, a file over 1 MB) and
// its atomic replace are checked by the settings tests, not here for every input: going through
// the disk each time would leave the fuzzer a few hundred inputs a second.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace {
namespace settings = picupload::settings;

void Check(bool condition) {
  if (!condition) std::abort();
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
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The file layer refuses a file with a NUL byte before any parsing: no such text reaches the
  // parser, and an input that holds one is not worth keeping.
  if (input.find('\0') != std::string::npos) return -1;
  const std::filesystem::path path = "/home/fw/picupload.ini";

  const settings::SettingsReport loaded = settings::ParseSettingsText(input, path);
  const settings::DeviceMapReport devices = settings::ParseDeviceMapText(input, path);
  // Any text without a NUL byte reads as INI text.
  Check(!loaded.problem && !devices.problem);
  Check(loaded.settings.initialFolder.size() <= 2047);
  for (const auto& [port, device] : devices.devices) Check(port >= 1 && port <= 255);

  // A save either keeps every promise or refuses, and the file is then left as it was.
  const settings::Settings mine{12, true, "/home/fw/"};
  std::string saved;
  try {
    saved = settings::SettingsTextWith(input, mine, path);
  } catch (const settings::UnreadableSettings&) {
    return 0;
  }
  const settings::SettingsReport back = settings::ParseSettingsText(saved, path);
  Check(!back.problem);
  Check(back.settings.port == 12 && back.settings.bluetooth &&
        back.settings.initialFolder == "/home/fw/");
  Check(settings::ParseDeviceMapText(saved, path).devices == devices.devices);
  Check(KeepsLinesWithoutValues(input, saved));
  // Saving the same values again changes nothing.
  Check(settings::SettingsTextWith(saved, mine, path) == saved);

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
