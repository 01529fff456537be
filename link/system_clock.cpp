/*
 * Implements the program's clock with real blocking sleeps and a millisecond reading of the
 * monotonic steady clock.
 */
#include <thread>

#include "link/clock.h"

namespace picupload::link {

void SystemClock::Sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::chrono::milliseconds SystemClock::Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace picupload::link
