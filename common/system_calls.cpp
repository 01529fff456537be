#include "common/system_calls.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace picupload {

namespace {
// Wrappers: open is variadic, and the others may be fortified inlines or overloads.
constexpr SystemCalls kReal = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    [](int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); },
    [](int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); },
    [](int fd) { return ::close(fd); },
    [](int fd, struct stat* info) { return ::fstat(fd, info); },
    [](int fd, off_t length) { return ::ftruncate(fd, length); },
    [](int fd, int operation) { return ::flock(fd, operation); },
};
}  // namespace

namespace detail {
constinit SystemCalls systemCalls = kReal;
}  // namespace detail

const SystemCalls& RealSystemCalls() noexcept {
  return kReal;
}

}  // namespace picupload
#endif
