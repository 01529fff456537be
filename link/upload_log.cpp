#include "link/upload_log.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_calls.h"
#endif

namespace picupload::link {

namespace {
constexpr char kNotAFile[] = "it is not a regular file";
constexpr char kIsTheHexFile[] = "it is the HEX file being uploaded";
constexpr char kInUse[] = "another upload is writing it";
constexpr char kRecordLocked[] = "another program has held it locked for over a second";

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

namespace {

#ifdef _WIN32
// The record's last byte, read through a handle of its own (the appending one may only append);
// nothing when it is empty or cannot be read.
std::optional<char> LastByte(const std::filesystem::path& path, const FileHandle&) {
  const UniqueWin32Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file.Valid() || !GetFileSizeEx(file.Get(), &size) || size.QuadPart == 0) return {};
  LARGE_INTEGER last{};
  last.QuadPart = size.QuadPart - 1;
  char byte = 0;
  DWORD read = 0;
  if (!SetFilePointerEx(file.Get(), last, nullptr, FILE_BEGIN) ||
      !ReadFile(file.Get(), &byte, 1, &read, nullptr) || read != 1)
    return {};
  return byte;
}

// One write; a short one is told by its count.
std::size_t WriteOnce(const FileHandle& file, std::string_view text) {
  DWORD written = 0;
  if (!WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    ThrowIoError(LastSystemError());
  return written;
}

// Windows gives an appending handle neither a lock nor a truncation: a cut line stays, and the
// next append starts on a fresh line.
struct RecordLock {
  explicit RecordLock(const FileHandle&) {}
};
std::uint64_t SizeOf(const FileHandle&) {
  return 0;
}
void TakeBackCut(const FileHandle&, std::uint64_t, std::size_t) {}
#else
// The record's last byte, read through a descriptor of its own (the appending one is opened for
// writing only) that must be the same file; nothing when it is empty or cannot be read.
std::optional<char> LastByte(const std::filesystem::path& path, const FileHandle& appending) {
  const UniqueFd reading(RetryOnInterrupt(
      [&] { return Sys().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0); }));
  struct stat info {
  }, appended{};
  if (!reading.Valid() || Sys().fstat(reading.Get(), &info) != 0 ||
      Sys().fstat(appending.Get(), &appended) != 0 || info.st_dev != appended.st_dev ||
      info.st_ino != appended.st_ino || !S_ISREG(info.st_mode) || info.st_size == 0)
    return {};
  char byte = 0;
  if (RetryOnInterrupt([&] { return ::pread(reading.Get(), &byte, 1, info.st_size - 1); }) != 1)
    return {};
  return byte;
}

std::size_t WriteOnce(const FileHandle& file, std::string_view text) {
  const ssize_t n =
      RetryOnInterrupt([&] { return Sys().write(file.Get(), text.data(), text.size()); });
  if (n < 0) ThrowIoError(LastSystemError());
  return static_cast<std::size_t>(n);
}

// Runs of ours append one at a time: the look at the record's end and the write that follows
// must not have another's line between them. A holder keeps it for one write; a wait that goes
// on for a second is another program's, and the run is told rather than held.
class RecordLock {
 public:
  explicit RecordLock(const FileHandle& file) : file_(file) {
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);;) {
      if (RetryOnInterrupt([&] { return Sys().flock(file_.Get(), LOCK_EX | LOCK_NB); }) == 0)
        return;
      if (errno != EWOULDBLOCK) ThrowIoError(LastSystemError());
      if (std::chrono::steady_clock::now() >= giveUp)
        throw LogRefused(kIoSharingViolation, kRecordLocked);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~RecordLock() { (void)Sys().flock(file_.Get(), LOCK_UN); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  const FileHandle& file_;
};

std::uint64_t SizeOf(const FileHandle& file) {
  struct stat info {};
  return Sys().fstat(file.Get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Takes back the `written` bytes of a line that a write cut short, when nothing came after them:
// the record is then as it was. When that cannot be done, the next append starts on a fresh line.
void TakeBackCut(const FileHandle& file, std::uint64_t sizeBefore, std::size_t written) {
  if (SizeOf(file) != sizeBefore + written) return;
  (void)RetryOnInterrupt(
      [&] { return Sys().ftruncate(file.Get(), static_cast<off_t>(sizeBefore)); });
}
#endif

}  // namespace

void AppendToRecord(const std::filesystem::path& path, std::string_view text,
                    const std::filesystem::path& spared) {
  const WritableFile file = OpenLogFile(path, WriteSharing::kAppendWithOthers);
  if (!file.nullDevice && IsSameFile(file.handle, spared))
    throw LogRefused(kIoAccessDenied, kIsTheHexFile);
  if (text.empty() || file.nullDevice) return;
  const RecordLock lock(file.handle);
  // A record is whole lines. A line that an earlier write cut short (a full disk, a crash) is
  // ended first, so that this one starts on a line of its own and keeps its number and time.
  const std::optional<char> last = LastByte(path, file.handle);
  std::string line;
  line.reserve(text.size() + 1);
  if (last && *last != '\n') line.push_back('\n');
  line.append(text.data(), text.size());
  // In one write: the system appends it whole or cuts it at one place, and never puts another
  // writer's line inside it.
  const std::uint64_t sizeBefore = SizeOf(file.handle);
  const std::size_t written = WriteOnce(file.handle, line);
  if (written == line.size()) return;
  if (written > 0) TakeBackCut(file.handle, sizeBefore, written);
  ThrowIoError(kIoDiskFull);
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
