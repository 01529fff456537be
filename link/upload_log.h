#pragma once
// The upload log: one line per frame sent and "OK" after each acknowledgement, lines ending in
// CR LF. Readable by other programs while it is written, never shared with a second upload.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

namespace picupload::link {

// The log path cannot serve as a log: the I/O text for the user, and why, in plain words.
class LogRefused : public IoError {
 public:
  LogRefused(int number, std::string why) : IoError(number), why_(std::move(why)) {}
  const std::string& Why() const noexcept { return why_; }

 private:
  std::string why_;
};

using picupload::IsNullDevice;

// Adds `text`, whole lines, at the end of a record that several runs share, creating it when
// missing: in one write, after a line end when the record ends in a line cut short, so that no
// line is ever glued to another. A write cut short (a full disk) is taken back where nothing came
// after it, and thrown as IoError "Disk full". Never blocks on a FIFO or device under that name:
// refuses (LogRefused) what is not a regular file or the null device, the file `spared` under
// any name, and a record another program keeps locked. Throws IoError.
void AppendToRecord(const std::filesystem::path& path, std::string_view text,
                    const std::filesystem::path& spared = {});

class UploadLog {
 public:
  UploadLog() = default;
  UploadLog(const UploadLog&) = delete;
  UploadLog& operator=(const UploadLog&) = delete;
  ~UploadLog();

  // Opens the log for this upload, creating it when missing but leaving an existing one as it
  // is until Truncate: an upload refused later (port busy) must not have emptied the log of the
  // last one. Refuses (LogRefused) what is not a regular file (or the null device), the file
  // `spared` itself under any name, and a log that another upload holds. Throws IoError.
  void Open(const std::filesystem::path& path, const std::filesystem::path& spared = {});
  // Empties the log, once the upload is sure to go ahead.
  void Truncate();
  // Adds the line and its CR LF; it reaches the system at the next Flush or Close.
  void WriteLine(std::string_view line);
  // Hands what was written to the system in one write, so that a line that cannot be written is
  // known before its frame is sent. Throws IoError.
  void Flush();
  // Flushes and closes. Throws IoError when either reports a failure.
  void Close();
  bool IsOpen() const noexcept;

 private:
  void WriteOut(const std::string& text);
  std::string pending_;
  bool nullDevice_ = false;
  FileHandle file_;
};

}  // namespace picupload::link
