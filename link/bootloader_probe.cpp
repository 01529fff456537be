#include "link/bootloader_probe.h"

#include <array>

#include "link/upload_frames.h"

namespace picupload::link {

Leaving WaitForBoardToLeave(SerialPort& port, Clock& clock,
                            const std::function<bool()>& cancelRequested) {
  std::chrono::milliseconds quietSince = clock.Now();
  int unanswered = 0;
  std::uint8_t carry = 0;
  port.DiscardInput();
  while (unanswered < kBoardGonePolls || clock.Now() - quietSince < kBoardGoneAfter) {
    if (cancelRequested()) return Leaving::kCanceled;
    const std::uint8_t poll = kDetectionPoll;
    port.Write({&poll, 1});
    bool answered = false;
    std::uint8_t reply[2];
    for (std::size_t got = port.Read(reply); got != 0 && !answered; got = port.Read(reply)) {
      for (std::size_t i = 0; i < got && !answered; ++i) {
        answered = IsBootloaderDetected(std::array<std::uint8_t, 2>{carry, reply[i]});
        carry = reply[i];
      }
    }
    if (answered) {
      quietSince = clock.Now();
      unanswered = 0;
      carry = 0;
    } else {
      ++unanswered;
    }
  }
  port.DiscardInput();
  return Leaving::kLeft;
}

}  // namespace picupload::link
