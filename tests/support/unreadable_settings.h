#pragma once
// Settings files that cannot be read as a whole, each with the reason the reader must give.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace picupload::support {

struct UnreadableSettings {
  const char* kind;
  std::function<void(const std::filesystem::path&)> make;  // makes the file at that path
  const char* reason;
  bool unreadableByRoot = true;  // false: a permission case that root reads all the same
};

std::vector<UnreadableSettings> UnreadableSettingsFiles();

// "Unable to read <ini> (<reason>): the defaults are used and the file is left as it is".
std::string UnreadableSettingsProblem(const std::filesystem::path& ini, const char* reason);

}  // namespace picupload::support
