#pragma once
// Polls the bootloader and judges what came back, within a time bound and seeing a cancel at
// every read: for detection, and for the wait until a board just done has left the line.
#include <chrono>
#include <functional>

#include "link/clock.h"
#include "link/serial_port.h"

namespace picupload::link {

// A board has left once its bootloader has not answered polls for this long and this many polls
// in a row: a bootloader answers within one read timeout (100 ms wired, 200 ms Bluetooth), so a
// second is five unanswered polls even on Bluetooth, too many for noise to explain, yet short
// beside the time a person takes to swap boards.
inline constexpr std::chrono::milliseconds kBoardGoneAfter{1000};
inline constexpr int kBoardGonePolls = 5;

enum class Leaving { kLeft, kCanceled };

// Waits until the board just done has left the line: its bootloader, polled as detection polls
// it, has not answered for kBoardGoneAfter and kBoardGonePolls polls in a row. A bootloader that
// answers every poll would otherwise be taken for the next board; one that answers only after a
// reset is quiet at once. Returns kCanceled as soon as `cancelRequested` says so. Throws
// PortError when the device fails.
Leaving WaitForBoardToLeave(SerialPort& port, Clock& clock,
                            const std::function<bool()>& cancelRequested);

}  // namespace picupload::link
