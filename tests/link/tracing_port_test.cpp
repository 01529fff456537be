#include "link/tracing_port.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/expect_throw.h"

namespace picupload::link {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The port behind the trace: records what reaches it, hands out scripted reads, and fails on
// demand the way a hung-up line does.
class FakePort final : public SerialPort {
 public:
  PortKind Kind() const noexcept override { return kind; }
  void SetLine(ResetLine line, bool asserted) override {
    if (line == ResetLine::kRts) SerialPort::SetLine(line, asserted);  // a port without RTS
    calls.push_back(std::string("DTR ") + (asserted ? "on" : "off"));
  }
  void Flush() override { calls.push_back("flush"); }
  std::size_t DiscardInput() override {
    calls.push_back("discard");
    return 0;
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    if (failWrites)
      throw PortError("Unable to write to /dev/pts/3: Input/output error",
                      std::make_error_code(std::errc::io_error));
    written.emplace_back(bytes.begin(), bytes.end());
  }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    std::string reply;
    if (!reads.empty()) {
      reply = reads.front();
      reads.pop_front();
    }
    const std::size_t n = std::min(reply.size(), buffer.size());
    std::copy_n(reply.begin(), n, buffer.begin());
    return n;
  }
  void Close() override { calls.push_back("close"); }

  std::vector<std::string> calls;
  std::vector<std::vector<std::uint8_t>> written;
  std::deque<std::string> reads;  // what each read brings; a missing entry brings nothing
  bool failWrites = false;
  PortKind kind = PortKind::kLocalDevice;
};

// A traced port on a hand-moved clock, with the lines it reported.
struct Traced {
  Traced() {
    auto owned = std::make_unique<FakePort>();
    fake = owned.get();
    port = std::make_unique<TracingPort>(
        std::move(owned), "/dev/pts/3", [this](std::string_view line) { lines.emplace_back(line); },
        start, [this] { return now; });
  }
  Steady::time_point start = Steady::time_point{} + 1000s;
  Steady::time_point now = start;
  std::vector<std::string> lines;
  FakePort* fake = nullptr;
  std::unique_ptr<TracingPort> port;
};

TEST(TraceLine, SecondsSinceTheStartWithMicrosecondsThenDeviceAndEvent) {
  struct Case {
    Steady::duration since;
    std::string expected;
  };
  const Case cases[] = {
      {0us, "  0.000000 COM5 > C1"},
      {104512us, "  0.104512 COM5 > C1"},
      // Below a microsecond is cut off, not rounded up into the next one.
      {std::chrono::nanoseconds(999), "  0.000000 COM5 > C1"},
      {12s + 500ms, " 12.500000 COM5 > C1"},
      // A long session widens the column instead of losing digits.
      {1234s + 1us, "1234.000001 COM5 > C1"},
      // A clock read before the start must not print a negative time.
      {-5ms, "  0.000000 COM5 > C1"},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceLine(c.since, "COM5", "> C1"), c.expected);
}

TEST(HexBytes, UpperCasePairsSeparatedBySpaces) {
  EXPECT_EQ(HexBytes({}), "");
  EXPECT_EQ(HexBytes(std::array<std::uint8_t, 1>{0xC1}), "C1");
  EXPECT_EQ(HexBytes(std::array<std::uint8_t, 4>{0x00, 0x0A, 0x4B, 0xFF}), "00 0A 4B FF");
}

TEST(TracingPort, ReportsEveryOperationWithItsTimeAndPassesItThrough) {
  Traced t;
  t.fake->reads = {"1K", "K", "", "K"};
  std::array<std::uint8_t, 2> two{};
  std::array<std::uint8_t, 1> one{};

  t.now += 812us;
  t.port->Flush();
  t.port->DiscardInput();
  t.now += 103700us;
  t.port->Write(std::array<std::uint8_t, 1>{0xC1});
  t.now += 100589us;
  EXPECT_EQ(t.port->Read(two), 2u);
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{'1', 'K'}));
  // A read that comes back short ran out of time; the bytes that did arrive are still shown.
  EXPECT_EQ(t.port->Read(two), 1u);
  EXPECT_EQ(two[0], 'K');
  t.now += 100000us;
  EXPECT_EQ(t.port->Read(one), 0u);
  EXPECT_EQ(t.port->Read(one), 1u);
  t.port->Write(std::array<std::uint8_t, 4>{0x00, 0x10, 0x02, 0xEE});
  t.port->Close();

  EXPECT_EQ(t.lines, (std::vector<std::string>{
                         "  0.000000 /dev/pts/3 open",
                         "  0.000812 /dev/pts/3 flush",
                         "  0.000812 /dev/pts/3 discard input",
                         "  0.104512 /dev/pts/3 > C1",
                         "  0.205101 /dev/pts/3 < 31 4B",
                         "  0.205101 /dev/pts/3 < 4B (timed out, 1 of 2)",
                         "  0.305101 /dev/pts/3 < (timed out, 0 of 1)",
                         "  0.305101 /dev/pts/3 < 4B",
                         "  0.305101 /dev/pts/3 > 00 10 02 EE",
                         "  0.305101 /dev/pts/3 close",
                     }));
  // The port behind saw every operation, in order, with the same bytes.
  EXPECT_EQ(t.fake->calls, (std::vector<std::string>{"flush", "discard", "close"}));
  EXPECT_EQ(t.fake->written,
            (std::vector<std::vector<std::uint8_t>>{{0xC1}, {0x00, 0x10, 0x02, 0xEE}}));
}

TEST(TracingPort, AFailureIsReportedAndPassedOnUnchanged) {
  Traced t;
  t.fake->failWrites = true;
  t.now += 2ms;
  EXPECT_SYSTEM_ERROR(t.port->Write(std::array<std::uint8_t, 2>{0x31, 0x4B}), PortError,
                      std::make_error_code(std::errc::io_error),
                      "Unable to write to /dev/pts/3: Input/output error");
  ASSERT_EQ(t.lines.size(), 2u);
  EXPECT_EQ(t.lines[1],
            "  0.002000 /dev/pts/3 > 31 4B failed: Unable to write to /dev/pts/3: Input/output "
            "error");
}

// The reset line and the port's kind reach the port behind the trace: a traced upload resets
// the board, and tells a lost port, as an untraced one does.
TEST(TracingPort, PassesTheResetLineAndThePortsKindOn) {
  Traced t;
  t.port->SetLine(ResetLine::kDtr, true);
  t.now += 50ms;
  t.port->SetLine(ResetLine::kDtr, false);
  EXPECT_THROW(t.port->SetLine(ResetLine::kRts, true), PortError);
  EXPECT_EQ(t.fake->calls, (std::vector<std::string>{"DTR on", "DTR off"}));
  EXPECT_EQ(t.lines, (std::vector<std::string>{
                         "  0.000000 /dev/pts/3 open",
                         "  0.000000 /dev/pts/3 DTR on",
                         "  0.050000 /dev/pts/3 DTR off",
                         "  0.050000 /dev/pts/3 RTS on failed: This port has no modem control "
                         "lines",
                     }));
  EXPECT_EQ(t.port->Kind(), PortKind::kLocalDevice);
  t.fake->kind = PortKind::kNetwork;
  EXPECT_EQ(t.port->Kind(), PortKind::kNetwork);
}

}  // namespace
}  // namespace picupload::link
