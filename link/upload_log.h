#pragma once
// The upload log: created anew for every upload, one line per frame sent and "OK" after each
// acknowledgement, lines ending in CR LF. Readable by other programs while it is written.
#include <filesystem>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include "link/unique_fd.h"
#endif

namespace picupload::link {

class UploadLog {
 public:
  UploadLog() = default;
  UploadLog(const UploadLog&) = delete;
  UploadLog& operator=(const UploadLog&) = delete;
  ~UploadLog();

  // Creates or truncates the file. Throws image::InOutError.
  void Create(const std::filesystem::path& path);
  // Writes the line and its CR LF through to the system before returning, so a line that
  // cannot be written is known before its frame is sent. Throws image::InOutError.
  void WriteLine(std::string_view line);
  // Throws image::InOutError when closing reports a failure.
  void Close();
  bool IsOpen() const noexcept;

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  UniqueFd fd_;
#endif
};

}  // namespace picupload::link
