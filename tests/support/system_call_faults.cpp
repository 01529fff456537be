/*
 * Routes the file and log code's system calls through kFaulty while an InjectedFaults lives. Its
 * constructor installs that table and loads the requested faults into state at namespace scope.
 * Each lambda reads that state and then forwards to RealSystemCalls or fails in its place. Because
 * the state is shared, a second InjectedFaults overwrites the first one's faults and counts. The
 * destructor clears the faults but leaves the counts readable.
 */
#include "tests/support/system_call_faults.h"

#include <cerrno>

namespace picupload::support {

namespace {
SystemCallFaults faults;
std::map<std::string, int> interruptions;
std::map<std::string, bool> lastInterrupted;

// True when this call is to fail with EINTR: every other one, so each retry goes through.
bool Interrupt(const char* name) {
  if (!faults.interruptEachCall) return false;
  // The flag flips on each call of that name. For "read" the calls go: first interrupted, second
  // passes, third interrupted, and so on.
  bool& interrupted = lastInterrupted[name];
  interrupted = !interrupted;
  if (!interrupted) return false;
  ++interruptions[name];
  errno = EINTR;
  return true;
}

std::size_t Limited(std::size_t count) {
  // With a limit of 4, a request for 10 bytes becomes 4; a limit of 0 passes the count unchanged.
  return faults.maxBytesPerCall != 0 && count > faults.maxBytesPerCall ? faults.maxBytesPerCall
                                                                       : count;
}

const SystemCalls kFaulty = {
    [](const char* path, int flags, mode_t mode) {
      return Interrupt("open") ? -1 : RealSystemCalls().open(path, flags, mode);
    },
    [](int fd, void* buffer, size_t count) -> ssize_t {
      return Interrupt("read") ? -1 : RealSystemCalls().read(fd, buffer, Limited(count));
    },
    [](int fd, const void* buffer, size_t count) -> ssize_t {
      if (Interrupt("write")) return -1;
      // Checked after the interruption, so a retried write can still take nothing.
      if (faults.writeTakesNothing) return 0;
      return RealSystemCalls().write(fd, buffer, Limited(count));
    },
    [](int fd) {
      // The real close runs first, so the descriptor is released even when an error is then
      // reported.
      const int closed = RealSystemCalls().close(fd);
      // A real failure is returned as it is; the injected errno only replaces a success.
      if (closed != 0 || faults.closeError == 0) return closed;
      errno = faults.closeError;
      return -1;
    },
    [](int fd, struct stat* info) { return RealSystemCalls().fstat(fd, info); },
    [](int fd, off_t length) {
      return Interrupt("ftruncate") ? -1 : RealSystemCalls().ftruncate(fd, length);
    },
    [](int fd, int operation) {
      return Interrupt("flock") ? -1 : RealSystemCalls().flock(fd, operation);
    },
};
}  // namespace

InjectedFaults::InjectedFaults(const SystemCallFaults& injected) : calls_(kFaulty) {
  faults = injected;
  // Counts start from zero for each new InjectedFaults.
  interruptions.clear();
  lastInterrupted.clear();
}

InjectedFaults::~InjectedFaults() {
  faults = {};
}

const std::map<std::string, int>& InjectedFaults::Interruptions() const {
  return interruptions;
}

}  // namespace picupload::support
