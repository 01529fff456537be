#pragma once
// A byte channel with a scripted chip behind it, in virtual time: a read that cannot be
// satisfied costs the link's read timeout on the virtual clock, and returns at once.
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/clock.h"
#include "link/serial_port.h"

namespace picupload::support {

class VirtualClock final : public link::Clock {
 public:
  void Sleep(std::chrono::milliseconds duration) override { now += duration; }
  std::chrono::milliseconds Now() override { return now; }
  std::chrono::milliseconds now{0};
};

struct ScriptedChip {
  int answerOn = 1;  // poll answered; 0 never
  std::string pollReply = "1K";
  // Bytes that become readable at the `read`-th read (1-based) after code frame `frame`.
  std::function<std::string(int frame, int read)> ack = [](int, int read) {
    return read == 1 ? std::string("K") : std::string();
  };
  // In virtual time instead: the answered poll's reply arrives this long after the poll.
  std::chrono::milliseconds pollReplyAfter{0};
  // In virtual time instead of `ack`: what arrives how long after code frame `frame` was
  // written (1-based).
  struct Arrival {
    std::chrono::milliseconds after;
    std::string bytes;
  };
  std::function<std::vector<Arrival>(int frame)> timedAck = {};
  // A line that keeps talking, whatever is sent: `talkText` over and over, one byte every
  // `talkEvery` from `talkFrom` to `talkUntil` (virtual time); 0: it never talks.
  std::chrono::milliseconds talkEvery{0};
  std::string talkText = {};
  std::chrono::milliseconds talkFrom{0};
  std::chrono::milliseconds talkUntil{std::chrono::milliseconds::max()};
};

class ScriptedPort final : public link::SerialPort {
 public:
  ScriptedPort(ScriptedChip chip, VirtualClock& clock, bool bluetooth);

  void Flush() override { ++flushes; }
  std::size_t DiscardInput() override {
    Release();
    const std::size_t waiting = pending_.size();
    discarded += static_cast<int>(waiting);
    pending_.clear();
    return waiting;
  }
  void Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Read(std::span<std::uint8_t> buffer) override;
  void Close() override { closed = true; }

  // Makes `bytes` readable at virtual time `at`.
  void Arrive(std::chrono::milliseconds at, const std::string& bytes);

  // Called at every read, before it: a test asks for a cancel at a moment of virtual time.
  std::function<void()> onRead;
  // What the host did.
  std::vector<std::vector<std::uint8_t>> frames;  // code frames, in order
  int polls = 0;
  int flushes = 0;
  int discarded = 0;  // bytes dropped unread
  int writes = 0;
  bool closed = false;
  std::vector<std::uint8_t> opening;

 private:
  ScriptedChip chip_;
  VirtualClock& clock_;
  link::LinkTimeouts timeouts_;
  // Moves what has arrived by now into pending_.
  void Release();
  std::optional<std::chrono::milliseconds> NextArrival() const;
  std::chrono::milliseconds TalkTime(long index) const {
    return chip_.talkFrom + index * chip_.talkEvery;
  }

  std::deque<std::uint8_t> pending_;
  std::multimap<std::chrono::milliseconds, std::uint8_t> timed_;
  long talked_ = 0;
  bool detected_ = false;
  int readsSinceFrame_ = 0;
};

// Hands the upload a port while the test keeps the real one, so what the host did can be read
// after the worker released its port.
class BorrowedPort final : public link::SerialPort {
 public:
  explicit BorrowedPort(link::SerialPort& port) : port_(port) {}
  link::PortKind Kind() const noexcept override { return port_.Kind(); }
  void Flush() override { port_.Flush(); }
  std::size_t DiscardInput() override { return port_.DiscardInput(); }
  void SetLine(link::ResetLine line, bool asserted) override { port_.SetLine(line, asserted); }
  void Write(std::span<const std::uint8_t> bytes) override { port_.Write(bytes); }
  std::size_t Read(std::span<std::uint8_t> buffer) override { return port_.Read(buffer); }
  void Close() override { port_.Close(); }

 private:
  link::SerialPort& port_;
};

}  // namespace picupload::support
