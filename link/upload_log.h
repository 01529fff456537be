#pragma once
// The upload log: created anew for every upload, one line per frame sent and "OK" after each
// acknowledgement, lines ending in CR LF. Readable by other programs while it is written.
#include <filesystem>
#include <string>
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
  // Adds the line and its CR LF; it reaches the system at the next Flush or Close.
  void WriteLine(std::string_view line);
  // Hands what was written to the system in one write, so that a line that cannot be written is
  // known before its frame is sent. Throws image::InOutError.
  void Flush();
  // Flushes and closes. Throws image::InOutError when either reports a failure.
  void Close();
  bool IsOpen() const noexcept;

 private:
  void WriteOut(const std::string& text);
  std::string pending_;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  UniqueFd fd_;
#endif
};

}  // namespace picupload::link
