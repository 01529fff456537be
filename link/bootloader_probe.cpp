#include "link/bootloader_probe.h"

#include <array>
#include <deque>
#include <span>
#include <utility>

#include "link/upload_frames.h"

namespace picupload::link {

namespace {

void Record(DetectionFacts* facts, std::uint8_t byte) {
  if (facts == nullptr) return;
  if (facts->firstBytesReceived.size() < kKeptDetectionBytes)
    facts->firstBytesReceived.push_back(byte);
  ++facts->bytesReceived;
}

bool IsAnswerByte(std::uint8_t byte) {
  return byte == static_cast<std::uint8_t>('1') || byte == kAcknowledgement;
}

}  // namespace

BootloaderProbe::BootloaderProbe(SerialPort& port, Clock& clock, LinkTimeouts timeouts,
                                 std::function<bool()> cancelRequested)
    : port_(port),
      clock_(clock),
      timeouts_(timeouts),
      cancelRequested_(std::move(cancelRequested)) {}

ProbeVerdict BootloaderProbe::Poll(DetectionFacts* facts) {
  const std::uint8_t poll = kDetectionPoll;
  port_.Write({&poll, 1});
  const std::chrono::milliseconds polledAt = clock_.Now();
  // Bounded by time, not by a byte count: a slow, steady talker must not hold the next poll.
  const std::chrono::milliseconds replyEnds = polledAt + kReplyWindowReads * timeouts_.readConstant;
  std::deque<std::uint8_t> unread;
  for (;;) {
    if (unread.empty()) {
      if (Canceled()) return ProbeVerdict::kCanceled;
      // Small reads: one returns as soon as its bytes are there, so the answer is seen at once.
      std::uint8_t reply[2];
      const std::size_t got = port_.Read(reply);
      // A read that came back empty waited the whole read timeout: nothing more is on its way.
      if (got == 0) return ProbeVerdict::kNotAnswered;
      unread.insert(unread.end(), reply, reply + got);
    }
    while (!unread.empty()) {
      const std::uint8_t byte = unread.front();
      unread.pop_front();
      Record(facts, byte);
      if (!IsBootloaderDetected(std::array<std::uint8_t, 2>{carry_, byte})) {
        carry_ = byte;
        continue;
      }
      carry_ = 0;
      const std::chrono::milliseconds answeredAt = clock_.Now();
      std::vector<std::uint8_t> followed(unread.begin(), unread.end());
      unread.clear();
      const ProbeVerdict verdict = Settle(answeredAt, followed);
      if (verdict == ProbeVerdict::kAnswered) roundTrip_ = answeredAt - polledAt;
      if (verdict != ProbeVerdict::kNotAnswered) return verdict;
      // That "1K" was text: what followed it is read on, since the answer may stand behind it.
      unread.assign(followed.begin(), followed.end());
      if (clock_.Now() >= replyEnds) {
        for (const std::uint8_t rest : unread) Record(facts, rest);
        if (!unread.empty()) carry_ = unread.back();
        return ProbeVerdict::kNotAnswered;
      }
    }
    if (clock_.Now() >= replyEnds) return ProbeVerdict::kNotAnswered;
  }
}

ProbeVerdict BootloaderProbe::Settle(std::chrono::milliseconds answeredAt,
                                     std::vector<std::uint8_t>& followed) {
  const auto onlyAnswerBytes = [&followed](std::span<const std::uint8_t> bytes) {
    bool only = true;
    for (const std::uint8_t byte : bytes) only = IsAnswerByte(byte) && only;
    followed.insert(followed.end(), bytes.begin(), bytes.end());
    return only;
  };
  const std::vector<std::uint8_t> first = std::move(followed);
  followed.clear();
  if (!onlyAnswerBytes(first)) return ProbeVerdict::kNotAnswered;
  const std::chrono::milliseconds settleBy =
      answeredAt + kAnswerSettlesWithinReads * timeouts_.readConstant;
  // An empty read waited a whole read timeout: so many in a row are that long a silence.
  for (int quietReads = 0; quietReads < kQuietAfterAnswerReads;) {
    if (clock_.Now() >= settleBy) return ProbeVerdict::kNotAnswered;
    if (Canceled()) return ProbeVerdict::kCanceled;
    std::uint8_t sink[16];
    const std::size_t got = port_.Read(sink);
    if (got == 0) {
      ++quietReads;
      continue;
    }
    if (!onlyAnswerBytes(std::span<const std::uint8_t>(sink, got)))
      return ProbeVerdict::kNotAnswered;
    quietReads = 0;
  }
  port_.DiscardInput();
  return ProbeVerdict::kAnswered;
}

Leaving WaitForBoardToLeave(SerialPort& port, Clock& clock,
                            const std::function<bool()>& cancelRequested, LinkTimeouts timeouts) {
  BootloaderProbe probe(port, clock, timeouts, cancelRequested);
  std::chrono::milliseconds quietSince = clock.Now();
  int unanswered = 0;
  port.DiscardInput();
  while (unanswered < kBoardGonePolls || clock.Now() - quietSince < kBoardGoneAfter) {
    if (cancelRequested()) return Leaving::kCanceled;
    switch (probe.Poll(nullptr)) {
      case ProbeVerdict::kCanceled:
        return Leaving::kCanceled;
      case ProbeVerdict::kAnswered:
        quietSince = clock.Now();
        unanswered = 0;
        break;
      case ProbeVerdict::kNotAnswered:
        ++unanswered;
        break;
    }
  }
  port.DiscardInput();
  return Leaving::kLeft;
}

}  // namespace picupload::link
