#include "common/file.h"

#include <system_error>

namespace picupload {

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::filesystem::path FollowLinks(const std::filesystem::path& path) {
  // As many links as the system itself follows before it calls the chain a loop.
  constexpr int kMostLinks = 40;
  std::filesystem::path at = path;
  for (int links = 0; links <= kMostLinks; ++links) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, error)) || error)
      return at;
    const std::filesystem::path next = std::filesystem::read_symlink(at, error);
    if (error) ThrowIoError(error);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  ThrowIoError(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace picupload
