#include "link/upload_log.h"

#include <string>

#include "image/error.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace picupload::link {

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

UploadLog::~UploadLog() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

void UploadLog::Create(const std::filesystem::path& path) {
  handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) image::ThrowIoError(static_cast<int>(GetLastError()));
}

void UploadLog::WriteOut(const std::string& text) {
  DWORD written = 0;
  if (!WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    image::ThrowIoError(static_cast<int>(GetLastError()));
  if (written != text.size()) image::ThrowIoError(image::kIoDiskFull);
}

void UploadLog::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  try {
    Flush();
  } catch (...) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    throw;
  }
  const BOOL ok = CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  if (!ok) image::ThrowIoError(static_cast<int>(GetLastError()));
}

bool UploadLog::IsOpen() const noexcept {
  return handle_ != INVALID_HANDLE_VALUE;
}

#else

UploadLog::~UploadLog() = default;

void UploadLog::Create(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) image::ThrowIoError(image::IoNumberFromErrno(errno));
  fd_.Reset(fd);
}

void UploadLog::WriteOut(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) image::ThrowIoError(image::IoNumberFromErrno(errno));
    if (n == 0) image::ThrowIoError(image::kIoDiskFull);
    done += static_cast<std::size_t>(n);
  }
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
  if (!fd_.Reset()) image::ThrowIoError(image::IoNumberFromErrno(errno));
}

bool UploadLog::IsOpen() const noexcept {
  return fd_.Valid();
}

#endif

}  // namespace picupload::link
