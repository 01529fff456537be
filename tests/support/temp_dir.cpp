/*
 * Creates a uniquely named directory under the system's temporary folder, hands out paths inside
 * it, and deletes the whole tree on destruction. ReadText and OpenDescriptorCount are free helpers
 * for checking file content and leaked descriptors.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace picupload::support {

TempDir::TempDir() {
#ifdef _WIN32
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The steady-clock tick and a process-wide counter together keep names apart for directories
  // made within the same tick.
  path_ = std::filesystem::temp_directory_path() /
          ("picupload-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "picupload-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place and creates the directory.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner rights are restored first, so remove_all can descend into content a test made
  // unreadable. Errors are ignored so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& text) const {
  const auto path = path_ / name;
  // The temporary stream closes at the end of the statement, so the file is complete when its path
  // is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened reads as an empty string.
  text << in.rdbuf();
  return text.str();
}

#ifndef _WIN32
int OpenDescriptorCount() {
  int count = 0;
  // The iterator's own descriptor is among those listed, so compare counts taken the same way.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}
#endif

}  // namespace picupload::support
