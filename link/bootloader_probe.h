#pragma once
// Polls the bootloader and judges what came back, within a time bound and seeing a cancel at
// every read: for detection, and for the wait until a board just done has left the line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "link/clock.h"
#include "link/detection_doctor.h"
#include "link/serial_port.h"

namespace picupload::link {

// How long one poll's reply is read while bytes keep coming: a backlog of text the chip's
// program wrote before the reset is read through to the answer behind it, yet a line that never
// stops talking still gets its next poll. In read timeouts of the link.
inline constexpr int kReplyWindowReads = 3;
// After "1K" the line must be silent this many read timeouts in a row (300 ms wired, 600 ms
// Bluetooth) for the answer to count: the bootloader says nothing until the first frame.
inline constexpr int kQuietAfterAnswerReads = 3;
// ...and it must fall silent within this many read timeouts of the answer.
inline constexpr int kAnswerSettlesWithinReads = 10;

enum class ProbeVerdict { kAnswered, kNotAnswered, kCanceled };

// The rule: the bootloader answered when "1K" came back after a poll (wherever it stands in
// the bytes read, so text before it is read through) and the line then fell silent for
// kQuietAfterAnswerReads read timeouts, with nothing but answer bytes ("1", "K": a stray or
// repeated answer) in between. Any other byte after "1K", or a line that does not fall silent,
// is a program talking ("T=21.1K\r\n", "RAM_1K_free"), not the answer. A bootloader answers
// exactly "1K" and then waits in silence for the first frame, so it always meets the rule.
class BootloaderProbe {
 public:
  BootloaderProbe(SerialPort& port, Clock& clock, LinkTimeouts timeouts,
                  std::function<bool()> cancelRequested);

  // Sends one poll and judges the reply. Every byte before the accepted answer, and the answer's
  // two bytes last (the caller drops them), are added to `facts` when given; every byte of a
  // reply that held no answer too.
  // Throws PortError when the device fails.
  ProbeVerdict Poll(DetectionFacts* facts);

  // From the last accepted answer's poll to its "1K": the round trip of the link and the chip.
  std::chrono::milliseconds AnswerRoundTrip() const noexcept { return roundTrip_; }

 private:
  bool Canceled() const { return cancelRequested_ && cancelRequested_(); }
  // After "1K" at `answeredAt`: whether only answer bytes followed and the line fell silent in
  // time. `followed` holds what followed the answer in the read that brought it; it is left
  // holding every byte read after the answer, for a caller that finds it was not the answer.
  ProbeVerdict Settle(std::chrono::milliseconds answeredAt, std::vector<std::uint8_t>& followed);

  SerialPort& port_;
  Clock& clock_;
  LinkTimeouts timeouts_;
  std::function<bool()> cancelRequested_;
  std::uint8_t carry_ = 0;  // the last byte seen, so "1" and "K" may come in two reads
  std::chrono::milliseconds roundTrip_{0};
};

// A board has left once its bootloader has not answered polls for this long and this many polls
// in a row: a bootloader answers within one read timeout (100 ms wired, 200 ms Bluetooth), so a
// second is five unanswered polls even on Bluetooth, too many for noise to explain, yet short
// beside the time a person takes to swap boards.
inline constexpr std::chrono::milliseconds kBoardGoneAfter{1000};
inline constexpr int kBoardGonePolls = 5;

enum class Leaving { kLeft, kCanceled };

// Waits until the board just done has left the line: its bootloader, polled and judged as
// detection judges it, has not answered for kBoardGoneAfter and kBoardGonePolls polls in a row.
// A bootloader that answers every poll would otherwise be taken for the next board; one that
// answers only after a reset is quiet at once; a line that keeps talking (the new program, a
// line held low) is no bootloader answering. Returns kCanceled as soon as `cancelRequested`
// says so, seen at every read. Throws PortError when the device fails.
Leaving WaitForBoardToLeave(SerialPort& port, Clock& clock,
                            const std::function<bool()>& cancelRequested,
                            LinkTimeouts timeouts = TimeoutsFor(false));

}  // namespace picupload::link
