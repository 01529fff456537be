/*
 * Simulates a chip on a serial line in virtual time. Write takes the first write as the opening,
 * counts single 0xC1 bytes as polls until the scripted one is answered, and after that records
 * each write as a code frame and schedules its answer. Bytes become readable at once through
 * pending_, at a set virtual time through timed_, or from a line that keeps talking; Read moves
 * them into the caller's buffer and advances the shared clock instead of sleeping.
 */
#include "tests/support/scripted_port.h"

#include <algorithm>

namespace picupload::support {

ScriptedPort::ScriptedPort(ScriptedChip chip, VirtualClock& clock, bool bluetooth)
    : chip_(std::move(chip)), clock_(clock), timeouts_(link::TimeoutsFor(bluetooth)) {}

void ScriptedPort::Arrive(std::chrono::milliseconds at, const std::string& bytes) {
  // The multimap keeps bytes of equal time in insertion order, so the string arrives as written.
  for (const char byte : bytes) timed_.emplace(at, static_cast<std::uint8_t>(byte));
}

void ScriptedPort::Write(std::span<const std::uint8_t> bytes) {
  ++writes;
  if (writes == 1) {
    opening.assign(bytes.begin(), bytes.end());
    return;
  }
  if (!detected_) {
    if (bytes.size() == 1 && bytes[0] == 0xC1) {
      ++polls;
      // With answerOn 3 only the third poll is answered; 0 answers none.
      if (chip_.answerOn > 0 && polls == chip_.answerOn) {
        detected_ = true;
        if (chip_.pollReplyAfter.count() > 0)
          Arrive(clock_.now + chip_.pollReplyAfter, chip_.pollReply);
        else
          pending_.insert(pending_.end(), chip_.pollReply.begin(), chip_.pollReply.end());
      }
    }
    return;
  }
  frames.emplace_back(bytes.begin(), bytes.end());
  // Restarts the read count so `ack` sees reads numbered from 1 after each frame.
  readsSinceFrame_ = 0;
  if (chip_.timedAck)
    for (const ScriptedChip::Arrival& arrival : chip_.timedAck(static_cast<int>(frames.size())))
      Arrive(clock_.now + arrival.after, arrival.bytes);
}

void ScriptedPort::Release() {
  while (!timed_.empty() && timed_.begin()->first <= clock_.now) {
    pending_.push_back(timed_.begin()->second);
    timed_.erase(timed_.begin());
  }
  if (chip_.talkEvery.count() > 0 && !chip_.talkText.empty()) {
    // With talkFrom 100 ms and talkEvery 10 ms, a read at 125 ms releases bytes 0, 1 and 2; the
    // text wraps by the modulo.
    for (; TalkTime(talked_) <= clock_.now && TalkTime(talked_) < chip_.talkUntil; ++talked_)
      pending_.push_back(static_cast<std::uint8_t>(
          chip_.talkText[static_cast<std::size_t>(talked_) % chip_.talkText.size()]));
  }
}

std::optional<std::chrono::milliseconds> ScriptedPort::NextArrival() const {
  std::optional<std::chrono::milliseconds> next;
  if (!timed_.empty()) next = timed_.begin()->first;
  if (chip_.talkEvery.count() > 0 && !chip_.talkText.empty() && TalkTime(talked_) < chip_.talkUntil)
    next = next ? std::min(*next, TalkTime(talked_)) : TalkTime(talked_);
  return next;
}

std::size_t ScriptedPort::Read(std::span<std::uint8_t> buffer) {
  if (onRead) onRead();
  if (!frames.empty() && !chip_.timedAck) {
    // The untimed `ack` is asked at every read once a frame was written.
    const std::string more = chip_.ack(static_cast<int>(frames.size()), ++readsSinceFrame_);
    pending_.insert(pending_.end(), more.begin(), more.end());
  }
  // As a real port: back as soon as the buffer is full, else after the read timeout with what
  // arrived by then.
  const std::chrono::milliseconds deadline = clock_.now + timeouts_.readConstant;
  std::size_t got = 0;
  for (;;) {
    Release();
    while (got < buffer.size() && !pending_.empty()) {
      buffer[got++] = pending_.front();
      pending_.pop_front();
    }
    if (got == buffer.size()) return got;
    const std::optional<std::chrono::milliseconds> next = NextArrival();
    // Nothing more arrives before the deadline, so the read ends with what it has.
    if (!next || *next > deadline) break;
    // max keeps the clock from going back when an arrival time has already passed.
    clock_.now = std::max(clock_.now, *next);
  }
  // A read that does not fill the buffer always costs the whole read timeout.
  clock_.now = deadline;
  return got;
}

}  // namespace picupload::support
