#pragma once
// The time left before a deadline, as poll() takes it: the descriptor waits of the serial port
// and of the network connection are each bounded by one.
#include <chrono>

namespace picupload::link {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds until `deadline`, 0 once it has passed.
inline int RemainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace picupload::link
