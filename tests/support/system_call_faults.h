#pragma once
// Faults injected at the operating system's boundary of the file and log code (through
// common/system_calls.h) while an InjectedFaults lives, so that the loops which handle EINTR,
// short transfers and failed closes run in tests.
#include <cstddef>
#include <map>
#include <string>

#include "common/system_calls.h"

namespace picupload::support {

struct SystemCallFaults {
  // open, read, write, ftruncate and flock each fail with EINTR once before every call goes
  // through (fstat and close are never interrupted: they do not block, and close is not retried).
  bool interruptEachCall = false;
  // read and write move at most this many bytes a call; 0 for no limit.
  std::size_t maxBytesPerCall = 0;
  // write returns 0 without an error, as a full device may.
  bool writeTakesNothing = false;
  // close releases the descriptor, then reports this errno; 0 for a clean close.
  int closeError = 0;
};

class InjectedFaults {
 public:
  explicit InjectedFaults(const SystemCallFaults& faults);
  ~InjectedFaults();
  InjectedFaults(const InjectedFaults&) = delete;
  InjectedFaults& operator=(const InjectedFaults&) = delete;

  // How many times each call ("open", "read", ...) returned EINTR.
  const std::map<std::string, int>& Interruptions() const;

 private:
  ScopedSystemCalls calls_;
};

}  // namespace picupload::support
