#pragma once
// What the POSIX and the Win32 parts of the file layer share; included by those two only.
#include <filesystem>
#include <system_error>
#include <utility>

namespace picupload::file_parts {

// Removes the temporary file of an atomic replace unless it became the target, so that a
// failure on the way never leaves a stray copy beside the user's file.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove(path_, ignored);
  }
  void Keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// The reasons a read refuses a file, as FileRefused carries them.
inline constexpr char kTooLarge[] = "it is too large";
inline constexpr char kNotRegular[] = "it is not a regular file";

}  // namespace picupload::file_parts
