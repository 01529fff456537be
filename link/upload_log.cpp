#include "link/upload_log.h"

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/file.h>

#include <cerrno>

#include "common/system_calls.h"
#endif

namespace picupload::link {

namespace {
constexpr char kNotAFile[] = "it is not a regular file";
constexpr char kIsTheHexFile[] = "it is the HEX file being uploaded";
constexpr char kInUse[] = "another upload is writing it";

// Opened without blocking, so that a FIFO or a device under that name cannot hold the run, and
// refused unless it is a regular file or the null device.
WritableFile OpenLogFile(const std::filesystem::path& path, WriteSharing sharing) {
  try {
    return OpenForWriting(path, sharing);
  } catch (const FileRefused&) {
    throw LogRefused(kIoAccessDenied, kNotAFile);
  }
}
}  // namespace

void UploadLog::WriteLine(std::string_view line) {
  pending_.append(line);
  pending_.append("\r\n");
}

void UploadLog::Flush() {
  if (pending_.empty() || !IsOpen()) return;
  std::string text;
  text.swap(pending_);
  WriteOut(text);
}

void AppendToRecord(const std::filesystem::path& path, std::string_view text,
                    const std::filesystem::path& spared) {
  const WritableFile file = OpenLogFile(path, WriteSharing::kAppendWithOthers);
  if (!file.nullDevice && IsSameFile(file.handle, spared))
    throw LogRefused(kIoAccessDenied, kIsTheHexFile);
  WriteAll(file.handle, text);
}

UploadLog::~UploadLog() = default;

void UploadLog::Open(const std::filesystem::path& path, const std::filesystem::path& spared) {
  // Nothing is emptied before every check has passed.
  WritableFile opened;
  try {
    opened = OpenLogFile(path, WriteSharing::kOneWriter);
  } catch (const IoError& e) {
#ifdef _WIN32
    // Readers may share it; a second writer (another upload) gets a sharing violation.
    if (e.Code() == std::error_code(ERROR_SHARING_VIOLATION, std::system_category()))
      throw LogRefused(kIoSharingViolation, kInUse);
#endif
    throw;
  }
  if (!opened.nullDevice && IsSameFile(opened.handle, spared))
    throw LogRefused(kIoAccessDenied, kIsTheHexFile);
#ifndef _WIN32
  // POSIX shares every file among writers: a lock keeps a second upload out.
  if (!opened.nullDevice) {
    const int locked =
        RetryOnInterrupt([&] { return Sys().flock(opened.handle.Get(), LOCK_EX | LOCK_NB); });
    if (locked != 0) {
      if (errno == EWOULDBLOCK) throw LogRefused(kIoSharingViolation, kInUse);
      ThrowIoError(LastSystemError());
    }
  }
#endif
  nullDevice_ = opened.nullDevice;
  file_ = std::move(opened.handle);
}

void UploadLog::Truncate() {
  if (!file_.Valid() || nullDevice_) return;
#ifdef _WIN32
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file_.Get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(file_.Get()))
    ThrowIoError(LastSystemError());
#else
  if (RetryOnInterrupt([&] { return Sys().ftruncate(file_.Get(), 0); }) != 0)
    ThrowIoError(LastSystemError());
#endif
}

void UploadLog::WriteOut(const std::string& text) {
  WriteAll(file_, text);
}

void UploadLog::Close() {
  if (!file_.Valid()) return;
  try {
    Flush();
  } catch (...) {
    file_.Reset();
    throw;
  }
#ifndef _WIN32
  errno = 0;
#endif
  if (!file_.Reset()) ThrowIoError(LastSystemError());
}

bool UploadLog::IsOpen() const noexcept {
  return file_.Valid();
}

}  // namespace picupload::link
