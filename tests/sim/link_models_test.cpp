// The simulator's models of slow links and of boards swapped on one line, over the real
// pseudo-terminal and the host's serial port.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "link/clock.h"
#include "link/serial_port.h"
#include "sim/simulator.h"

namespace picboot {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Received {
  std::string bytes;
  double lastByteMs = -1;  // after the start of the wait; -1 when not all arrived
};

// Reads until `count` bytes arrived or `timeout` passed, timing the arrival of the last one.
Received Receive(picupload::link::SerialPort& port, std::size_t count,
                 std::chrono::milliseconds timeout, SteadyClock::time_point since) {
  Received got;
  const auto deadline = SteadyClock::now() + timeout;
  while (got.bytes.size() < count && SteadyClock::now() < deadline) {
    std::array<std::uint8_t, 128> buffer{};
    const std::size_t n = port.Read(std::span(buffer).first(count - got.bytes.size()));
    got.bytes.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (got.bytes.size() == count) got.lastByteMs = Ms(SteadyClock::now() - since).count();
  return got;
}

constexpr std::array<std::uint8_t, 1> kPoll{0xC1};
// Two words at 0x0010 (0x018A, 0x3FFF) and at 0x0020; each frame's bytes sum to zero.
constexpr std::array<std::uint8_t, 8> kFrameAt10{0x00, 0x10, 0x04, 0x8A, 0x01, 0xFF, 0x3F, 0x23};
constexpr std::array<std::uint8_t, 8> kFrameAt20{0x00, 0x20, 0x04, 0x8A, 0x01, 0xFF, 0x3F, 0x13};

struct ModelCase {
  const char* name;
  std::chrono::milliseconds replyLatency, usbLatencyTimer, bluetoothDelay;
  double minReplyMs;  // the least any reply may take; 0 for the plain line
};

// Guards against a model left out of one kind of reply, applied one way only, or charged to a
// plain line: the poll's answer and a frame's acknowledgement both wait for the model's whole
// delay, and nothing else does.
TEST(LinkModels, EveryReplyWaitsForTheLinksDelay) {
  const ModelCase cases[] = {
      {"plain line", 0ms, 0ms, 0ms, 0},
      // A fixed delay before every reply.
      {"reply latency", 150ms, 0ms, 0ms, 150},
      // One- and two-byte replies never fill a 62-byte packet: they wait for the timer.
      {"USB latency timer", 0ms, 150ms, 0ms, 150},
      // 150 ms for the bytes to reach the chip, 150 ms for the reply to come back.
      {"Bluetooth", 0ms, 0ms, 150ms, 300},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions options;
    options.replyLatency = c.replyLatency;
    options.usbLatencyTimer = c.usbLatencyTimer;
    options.bluetoothDelay = c.bluetoothDelay;
    Simulator sim(options);
    picupload::link::SystemClock clock;
    const auto port = picupload::link::OpenSerialDevice(sim.SlavePath(), false, clock);

    auto sent = SteadyClock::now();
    port->Write(kPoll);
    const Received answer = Receive(*port, 2, 3s, sent);
    ASSERT_EQ(answer.bytes, "1K");
    sent = SteadyClock::now();
    port->Write(kFrameAt10);
    const Received ack = Receive(*port, 1, 3s, sent);
    ASSERT_EQ(ack.bytes, "K");

    for (const double ms : {answer.lastByteMs, ack.lastByteMs}) {
      EXPECT_GE(ms, c.minReplyMs);
      // A plain line answers at once; a model must not add its delay twice.
      EXPECT_LT(ms, c.minReplyMs == 0 ? 100.0 : 2 * c.minReplyMs - 1);
    }
    EXPECT_EQ(sim.Memory()[0x10], 0x018A);
  }
}

// Guards against the adapter holding whole packets: 62 bytes leave as soon as they have come
// in; only the rest of a longer reply waits for the timer.
TEST(LinkModels, UsbAdapterHoldsOnlyAPacketThatIsNotFull) {
  SimOptions options;
  options.answerOn = 0;
  options.chatter = std::string(64, 'x');  // a program that talks on every poll
  options.usbLatencyTimer = 400ms;
  Simulator sim(options);
  picupload::link::SystemClock clock;
  const auto port = picupload::link::OpenSerialDevice(sim.SlavePath(), false, clock);

  const auto sent = SteadyClock::now();
  port->Write(kPoll);
  const Received packet = Receive(*port, 62, 3s, sent);
  ASSERT_EQ(packet.bytes, std::string(62, 'x'));
  EXPECT_LT(packet.lastByteMs, 400);
  const Received rest = Receive(*port, 2, 3s, sent);
  ASSERT_EQ(rest.bytes, "xx");
  EXPECT_GE(rest.lastByteMs, 400);
}

// Guards against a second board that answers before its pause, that inherits the first one's
// memory, or that never comes: the first board goes quiet after its frame, is swapped, and the
// next one is erased, answers only after the pause, and takes the next upload.
TEST(LinkModels, BoardsFollowEachOtherAfterTheSwapPause) {
  SimOptions options;
  options.boards = 2;
  options.boardDoneAfter = 100ms;
  options.swapPause = 300ms;
  Simulator sim(options);
  picupload::link::SystemClock clock;
  const auto port = picupload::link::OpenSerialDevice(sim.SlavePath(), false, clock);

  port->Write(kPoll);
  ASSERT_EQ(Receive(*port, 2, 3s, SteadyClock::now()).bytes, "1K");
  port->Write(kFrameAt10);
  ASSERT_EQ(Receive(*port, 1, 3s, SteadyClock::now()).bytes, "K");
  const auto acknowledged = SteadyClock::now();

  // Poll as a host waiting for the next board does, until one answers.
  std::string answer;
  double answeredMs = -1;
  const auto giveUp = acknowledged + 5s;
  while (answer.empty() && SteadyClock::now() < giveUp) {
    port->Write(kPoll);
    const Received got = Receive(*port, 2, 50ms, acknowledged);
    answer = got.bytes;
    answeredMs = got.lastByteMs;
  }
  ASSERT_EQ(answer, "1K") << "no second board answered within 5 s";
  EXPECT_GE(answeredMs, 100 + 300);
  port->Write(kFrameAt20);
  ASSERT_EQ(Receive(*port, 1, 3s, SteadyClock::now()).bytes, "K");

  const std::vector<BoardContents> boards = sim.Boards();
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].memory[0x10], 0x018A);
  EXPECT_EQ(boards[0].written.count(), 2u);
  EXPECT_FALSE(boards[0].written[0x20]);
  EXPECT_EQ(boards[1].memory[0x20], 0x018A);
  EXPECT_EQ(boards[1].memory[0x10], kErased);
  EXPECT_EQ(boards[1].written.count(), 2u);
}

}  // namespace
}  // namespace picboot
