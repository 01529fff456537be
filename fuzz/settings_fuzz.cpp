// Any bytes as the settings file: loading never fails, and a save keeps what can be read back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "main/settings.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}

const std::filesystem::path& Dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("picupload-settings-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = Dir() / "picupload.ini";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const picupload::ui::Settings loaded = picupload::ui::LoadSettings(path);
  Check(loaded.InitTialDir.size() <= 2047);
  const auto devices = picupload::ui::LoadDeviceMap(path);
  for (const auto& [port, device] : devices) Check(port >= 1 && port <= 255);

  // What we write, we read back; the sections we do not own survive.
  picupload::ui::Settings mine{12, true, "/home/fw/"};
  picupload::ui::SaveSettings(path, mine);
  const picupload::ui::Settings back = picupload::ui::LoadSettings(path);
  Check(back.PortCom == 12 && back.BlueTooth && back.InitTialDir == "/home/fw/");
  Check(picupload::ui::LoadDeviceMap(path) == devices);

  // Integers written either way read back as themselves.
  if (size >= 4) {
    std::int32_t n;
    std::memcpy(&n, data, 4);
    Check(picupload::ui::ParseIniInteger(std::to_string(n), 7) == n);
    char hex[16];
    std::snprintf(hex, sizeof hex, "$%X", static_cast<unsigned>(n));
    Check(picupload::ui::ParseIniInteger(hex, 7) == n);
  }
  return 0;
}
