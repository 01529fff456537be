#pragma once
// The POSIX calls of the file and log code, reached through one table so that tests can make
// them fail (EINTR, a short write, a failed close) and run the loops that handle those, as
// {fmt}'s POSIX mock test does. The table holds the system's own calls unless a test swapped it.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>

namespace picupload {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* info);
  int (*ftruncate)(int fd, off_t length);
  int (*flock)(int fd, int operation);
};

namespace detail {
extern SystemCalls systemCalls;
}  // namespace detail

// The calls in use.
inline const SystemCalls& Sys() noexcept {
  return detail::systemCalls;
}

// The system's own calls, for a test's replacement to fall back on.
const SystemCalls& RealSystemCalls() noexcept;

// For tests: `calls` are in use while this lives (set it before starting threads that make
// them, and let those end before it goes).
class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(const SystemCalls& calls) noexcept : saved_(detail::systemCalls) {
    detail::systemCalls = calls;
  }
  ~ScopedSystemCalls() { detail::systemCalls = saved_; }
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

 private:
  SystemCalls saved_;
};

}  // namespace picupload
#endif
