#include "link/bootloader_probe.h"

#include <gtest/gtest.h>

#include <deque>

#include "link/upload_frames.h"
#include "tests/support/scripted_port.h"

namespace picupload::link {
namespace {

using picupload::support::ScriptedChip;
using picupload::support::ScriptedPort;
using picupload::support::VirtualClock;
using std::chrono::milliseconds;

// A board whose bootloader answers every poll until it is taken away at `leavesAt`, then a
// silent line; `talk`, when given, is what its new program prints after each answer.
class LeavingBoard final : public SerialPort {
 public:
  LeavingBoard(VirtualClock& clock, milliseconds leavesAt, std::string talk = "")
      : clock_(clock), leavesAt_(leavesAt), talk_(std::move(talk)) {}
  void Flush() override {}
  std::size_t DiscardInput() override {
    const std::size_t n = pending_.size();
    pending_.clear();
    return n;
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    if (clock_.now >= leavesAt_) return;
    for (const std::uint8_t byte : bytes) {
      if (byte != kDetectionPoll) continue;
      ++answers;
      for (const char c : "1K" + talk_) pending_.push_back(static_cast<std::uint8_t>(c));
    }
  }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    std::size_t got = 0;
    while (got < buffer.size() && !pending_.empty()) {
      buffer[got++] = pending_.front();
      pending_.pop_front();
    }
    if (got < buffer.size()) clock_.now += TimeoutsFor(false).readConstant;
    return got;
  }
  void Close() override {}
  int answers = 0;

 private:
  VirtualClock& clock_;
  milliseconds leavesAt_;
  std::string talk_;
  std::deque<std::uint8_t> pending_;
};

TEST(LeaveWait, LeftOnlyOnceTheBootloaderHasBeenSilentForASecond) {
  VirtualClock clock;
  LeavingBoard board(clock, milliseconds(3000));
  EXPECT_EQ(WaitForBoardToLeave(board, clock, [] { return false; }), Leaving::kLeft);
  EXPECT_GT(board.answers, 3);
  EXPECT_GE(clock.now, milliseconds(3000) + kBoardGoneAfter);
  EXPECT_LT(clock.now, milliseconds(3000) + kBoardGoneAfter + milliseconds(800));
}

// A line that keeps receiving bytes is no bootloader answering: the new program talking (its
// text may even hold "1K"), or a line held low (a stream of zero bytes). The wait must end, and
// a cancel must be seen within a second while the bytes come.
TEST(LeaveWait, ALineThatKeepsTalkingEndsTheWaitAndAnyCancelIsSeen) {
  struct Case {
    const char* name;
    std::string talk;
    milliseconds every;
  };
  const Case cases[] = {
      {"the new program printing", "T=21.1K\r\n", milliseconds(3)},
      {"a line held low", std::string(1, '\0'), milliseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      VirtualClock clock;
      ScriptedPort line({.answerOn = 0,
                         .talkEvery = c.every,
                         .talkText = c.talk,
                         .talkUntil = milliseconds(600000)},
                        clock, false);
      EXPECT_EQ(WaitForBoardToLeave(line, clock, [] { return false; }), Leaving::kLeft);
      EXPECT_LT(clock.now, milliseconds(5000));
    }
    for (const bool bluetooth : {false, true}) {
      VirtualClock clock;
      ScriptedPort line({.answerOn = 0,
                         .talkEvery = c.every,
                         .talkText = c.talk,
                         .talkUntil = milliseconds(600000)},
                        clock, bluetooth);
      // Asked for while the first poll's reply is still being read.
      const milliseconds cancelAt(50);
      EXPECT_EQ(WaitForBoardToLeave(
                    line, clock, [&] { return clock.now >= cancelAt; }, TimeoutsFor(bluetooth)),
                Leaving::kCanceled);
      EXPECT_LT(clock.now - cancelAt, milliseconds(1000));
    }
  }
  // The board's bootloader answers, but its program keeps talking right after: not the answer.
  VirtualClock clock;
  LeavingBoard talking(clock, milliseconds::max(), "\r\nT=21.1K\r\n");
  EXPECT_EQ(WaitForBoardToLeave(talking, clock, [] { return false; }), Leaving::kLeft);
  EXPECT_LT(clock.now, milliseconds(5000));
}

// What one poll's reply is judged to be, in virtual time.
TEST(Probe, JudgesTheReplyByWhatFollowsTheAnswer) {
  struct Case {
    const char* name;
    std::string reply;
    ProbeVerdict verdict;
    std::uint64_t bytesCounted;
  };
  const Case cases[] = {
      {"the answer alone", "1K", ProbeVerdict::kAnswered, 2},
      {"text before it", "ADC=512\r\n1K", ProbeVerdict::kAnswered, 11},
      {"a stray K after it", "1KK", ProbeVerdict::kAnswered, 2},
      {"the answer twice", "1K1K", ProbeVerdict::kAnswered, 2},
      {"text after it", "RAM_1K_free", ProbeVerdict::kNotAnswered, 11},
      {"1 then another byte", "1N", ProbeVerdict::kNotAnswered, 2},
      {"nothing", "", ProbeVerdict::kNotAnswered, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    ScriptedPort port({.pollReply = c.reply}, clock, false);
    const std::uint8_t opening[] = {0x1D, 0x02, 0x1C, 0x3B};
    port.Write(opening);
    BootloaderProbe probe(port, clock, TimeoutsFor(false), [] { return false; });
    DetectionFacts facts;
    EXPECT_EQ(probe.Poll(&facts), c.verdict);
    EXPECT_EQ(facts.bytesReceived, c.bytesCounted);
  }
}

}  // namespace
}  // namespace picupload::link
