#include "common/file.h"

#include <algorithm>
#include <system_error>
#include <vector>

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

namespace {
// As many links as the system follows in one name before it gives up (ELOOP).
constexpr int kMostLinksFollowed = 40;
}  // namespace

std::filesystem::path ResolvedPath(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  // Part by part, as the system walks a name: a link is replaced by its target's parts, and ".."
  // goes up from where the parts before it really lead. Not std::filesystem::canonical: through
  // umockdev's interposed realpath() (the port tests' fake devices) it broke the heap, and it
  // refuses a last part that does not exist yet.
  fs::path resolved = absolute.root_path();
  // What is left to walk, the next part last.
  const auto partsOf = [](const fs::path& name) {
    const fs::path relative = name.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    std::reverse(parts.begin(), parts.end());
    return parts;
  };
  std::vector<fs::path> parts = partsOf(absolute);
  int links = 0;
  while (!parts.empty()) {
    const fs::path part = parts.back();
    parts.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved != resolved.root_path()) resolved = resolved.parent_path();
      continue;
    }
    const fs::path next = resolved / part;
    if (links < kMostLinksFollowed && fs::is_symlink(fs::symlink_status(next, error))) {
      const fs::path target = fs::read_symlink(next, error);
      if (!error) {
        ++links;
        if (target.is_absolute()) resolved = target.root_path();
        const std::vector<fs::path> targetParts = partsOf(target);
        parts.insert(parts.end(), targetParts.begin(), targetParts.end());
        continue;
      }
    }
    resolved = next;
  }
  return resolved;
}

}  // namespace picupload
