#include "image/file_access.h"

#include "common/error.h"
#include "common/unique_handle.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "common/system_calls.h"
#endif

namespace picupload::image {

namespace {
[[noreturn]] void ThrowNotRegular(const std::filesystem::path& path) {
  throw Error(PathText(path) + " is not a regular file !");
}
[[noreturn]] void ThrowTooLarge(const std::filesystem::path& path) {
  throw Error(PathText(path) + " is too large for an HEX file (over 1 MB) !");
}
}  // namespace

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32

std::string ReadFileBytes(const std::filesystem::path& path) {
  const UniqueWin32Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) ThrowIoError(LastSystemError());
  const HANDLE handle = file.Get();
  if (GetFileType(handle) != FILE_TYPE_DISK) ThrowNotRegular(path);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, chunk, sizeof chunk, &got, nullptr)) ThrowIoError(LastSystemError());
    if (got == 0) break;
    bytes.append(chunk, got);
    if (bytes.size() > kMaxInputFileBytes) ThrowTooLarge(path);
  }
  return bytes;
}

#else

std::string ReadFileBytes(const std::filesystem::path& path) {
  int fd;
  do {
    // Non-blocking: opening a FIFO must not wait for a writer.
    fd = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowIoError(LastSystemError());
  const UniqueFd file(fd);
  struct stat info {};
  if (Sys().fstat(fd, &info) != 0) ThrowIoError(LastSystemError());
  if (S_ISDIR(info.st_mode)) ThrowIoError(kIoAccessDenied);  // as Windows reports a folder
  if (!S_ISREG(info.st_mode)) ThrowNotRegular(path);
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxInputFileBytes) ThrowTooLarge(path);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = Sys().read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowIoError(LastSystemError());
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    if (bytes.size() > kMaxInputFileBytes) ThrowTooLarge(path);  // it grew while read
  }
  return bytes;
}

#endif

}  // namespace picupload::image
