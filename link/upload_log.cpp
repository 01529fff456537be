#include "link/upload_log.h"

#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/system_calls.h"
#endif

namespace picupload::link {

namespace {
constexpr char kNotAFile[] = "it is not a regular file";
constexpr char kIsTheHexFile[] = "it is the HEX file being uploaded";
constexpr char kInUse[] = "another upload is writing it";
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

#ifdef _WIN32

namespace {
// Volume and file index: the file's identity whatever the name (links, short names, case).
bool SameFile(HANDLE open, const std::filesystem::path& other) {
  const UniqueWin32Handle second(
      CreateFileW(other.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!second.Valid()) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return GetFileInformationByHandle(open, &a) && GetFileInformationByHandle(second.Get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}
}  // namespace

bool IsNullDevice(const std::filesystem::path& path) {
  // "NUL", "\\.\NUL" and NUL in any folder all name the device.
  return _wcsicmp(path.filename().c_str(), L"NUL") == 0;
}

void AppendToRecord(const std::filesystem::path& path, std::string_view text,
                    const std::filesystem::path& spared) {
  // FILE_APPEND_DATA only: every write lands at the end, whoever else appends.
  const UniqueWin32Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) ThrowIoError(LastSystemError());
  const DWORD type = GetFileType(file.Get());
  if (type != FILE_TYPE_DISK && !(type == FILE_TYPE_CHAR && IsNullDevice(path)))
    throw LogRefused(kIoAccessDenied, kNotAFile);
  if (type == FILE_TYPE_DISK && !spared.empty() && SameFile(file.Get(), spared))
    throw LogRefused(kIoAccessDenied, kIsTheHexFile);
  DWORD written = 0;
  if (!text.empty() &&
      !WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    ThrowIoError(LastSystemError());
  if (written != text.size()) ThrowIoError(kIoDiskFull);
}

UploadLog::~UploadLog() = default;

void UploadLog::Open(const std::filesystem::path& path, const std::filesystem::path& spared) {
  // Readers may share it; a second writer (another upload) gets a sharing violation.
  UniqueWin32Handle opened(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!opened.Valid()) {
    const std::error_code error = LastSystemError();
    if (error.value() == ERROR_SHARING_VIOLATION) throw LogRefused(kIoSharingViolation, kInUse);
    ThrowIoError(error);
  }
  const DWORD type = GetFileType(opened.Get());
  nullDevice_ = type == FILE_TYPE_CHAR && IsNullDevice(path);
  if (type != FILE_TYPE_DISK && !nullDevice_) throw LogRefused(kIoAccessDenied, kNotAFile);
  if (!nullDevice_ && !spared.empty() && SameFile(opened.Get(), spared))
    throw LogRefused(kIoAccessDenied, kIsTheHexFile);
  file_ = std::move(opened);
}

void UploadLog::Truncate() {
  if (!file_.Valid() || nullDevice_) return;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file_.Get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(file_.Get()))
    ThrowIoError(LastSystemError());
}

void UploadLog::WriteOut(const std::string& text) {
  DWORD written = 0;
  if (!WriteFile(file_.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    ThrowIoError(LastSystemError());
  if (written != text.size()) ThrowIoError(kIoDiskFull);
}

void UploadLog::Close() {
  if (!file_.Valid()) return;
  try {
    Flush();
  } catch (...) {
    file_.Reset();
    throw;
  }
  if (!file_.Reset()) ThrowIoError(LastSystemError());
}

bool UploadLog::IsOpen() const noexcept {
  return file_.Valid();
}

#else

namespace {
bool IsNullDevice(const struct stat& info) {
  struct stat null {};
  return S_ISCHR(info.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         info.st_rdev == null.st_rdev;
}

void WriteAll(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = Sys().write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowIoError(LastSystemError());
    if (n == 0) ThrowIoError(kIoDiskFull);
    done += static_cast<std::size_t>(n);
  }
}

// Opened without blocking, so that a FIFO or a device under that name cannot hold the run, and
// refused unless it is a regular file or the null device.
UniqueFd OpenLogFile(const std::filesystem::path& path, int flags, bool& nullDevice) {
  int fd;
  do {
    fd = Sys().open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENXIO) throw LogRefused(kIoAccessDenied, kNotAFile);  // FIFO, no reader
    ThrowIoError(LastSystemError());
  }
  UniqueFd opened(fd);
  struct stat info {};
  if (Sys().fstat(opened.Get(), &info) != 0) ThrowIoError(LastSystemError());
  nullDevice = IsNullDevice(info);
  if (!S_ISREG(info.st_mode) && !nullDevice) throw LogRefused(kIoAccessDenied, kNotAFile);
  return opened;
}

// The open file is `other` under any name (links, another path to it).
bool IsFile(int fd, const std::filesystem::path& other) {
  struct stat opened {
  }, named{};
  return !other.empty() && Sys().fstat(fd, &opened) == 0 && ::stat(other.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}
}  // namespace

bool IsNullDevice(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && IsNullDevice(info);
}

void AppendToRecord(const std::filesystem::path& path, std::string_view text,
                    const std::filesystem::path& spared) {
  bool nullDevice = false;
  const UniqueFd file = OpenLogFile(path, O_APPEND, nullDevice);
  if (!nullDevice && IsFile(file.Get(), spared)) throw LogRefused(kIoAccessDenied, kIsTheHexFile);
  WriteAll(file.Get(), text);
}

UploadLog::~UploadLog() = default;

void UploadLog::Open(const std::filesystem::path& path, const std::filesystem::path& spared) {
  // No O_TRUNC: nothing is emptied before every check has passed.
  UniqueFd opened = OpenLogFile(path, 0, nullDevice_);
  if (!nullDevice_ && IsFile(opened.Get(), spared))
    throw LogRefused(kIoAccessDenied, kIsTheHexFile);
  if (!nullDevice_) {
    int locked;
    do {
      locked = Sys().flock(opened.Get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) throw LogRefused(kIoSharingViolation, kInUse);
      ThrowIoError(LastSystemError());
    }
  }
  fd_ = std::move(opened);
}

void UploadLog::Truncate() {
  if (!fd_.Valid() || nullDevice_) return;
  int done;
  do {
    done = Sys().ftruncate(fd_.Get(), 0);
  } while (done != 0 && errno == EINTR);
  if (done != 0) ThrowIoError(LastSystemError());
}

void UploadLog::WriteOut(const std::string& text) {
  WriteAll(fd_.Get(), text);
}

void UploadLog::Close() {
  if (!fd_.Valid()) return;
  try {
    Flush();
  } catch (...) {
    fd_.Reset();
    throw;
  }
  errno = 0;
  if (!fd_.Reset()) ThrowIoError(LastSystemError());
}

bool UploadLog::IsOpen() const noexcept {
  return fd_.Valid();
}

#endif

}  // namespace picupload::link
