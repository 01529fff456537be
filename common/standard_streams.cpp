#include "common/standard_streams.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace picupload {

void KeepStandardStreamsOpen() noexcept {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened > 2) ::close(opened);  // cannot happen with `fd` free; never leak it
    if (opened < 0) return;
  }
#endif
}

}  // namespace picupload
