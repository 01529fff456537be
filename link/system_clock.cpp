#include <thread>

#include "link/clock.h"

namespace picupload::link {

void SystemClock::Sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace picupload::link
