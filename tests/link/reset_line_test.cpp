// The reset line: a board whose chip resets from the adapter's DTR or RTS is pulsed before the
// polls, so nobody has to press reset while the host waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#endif

#include "common/unique_handle.h"

#include "link/programming_worker.h"
#include "tests/support/expect_throw.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_port.h"
#include "tests/support/temp_dir.h"

namespace picupload::link {
namespace {

// A chip that answers only once the line was pulsed; records every line change and poll.
class ResettablePort final : public SerialPort {
 public:
  explicit ResettablePort(bool hasLines) : hasLines_(hasLines) {}
  void Flush() override {}
  std::size_t DiscardInput() override {
    const std::size_t waiting = pending_.size();
    pending_.clear();
    return waiting;
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() == 1 && bytes[0] == 0xC1) {
      events.push_back("poll");
      if (resetSeen_ && !answered_) {
        pending_ = "1K";
        answered_ = true;
      }
    } else if (answered_) {
      pending_ = "K";
    }
  }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    std::size_t got = 0;
    while (got < buffer.size() && !pending_.empty()) {
      buffer[got++] = static_cast<std::uint8_t>(pending_.front());
      pending_.erase(0, 1);
    }
    return got;
  }
  void SetLine(ResetLine line, bool asserted) override {
    if (!hasLines_) SerialPort::SetLine(line, asserted);
    events.push_back(std::string(line == ResetLine::kDtr ? "DTR " : "RTS ") +
                     (asserted ? "on" : "off"));
    // The chip restarts when the line goes back to rest.
    if (events.size() >= 2) resetSeen_ = true;
  }
  void Close() override {}

  std::vector<std::string> events;

 private:
  bool hasLines_;
  bool resetSeen_ = false;
  bool answered_ = false;
  std::string pending_;
};

struct ResetRun {
  ResetRun(UploadOptions options, bool hasLines) : port(hasLines) {
    CodeTable table;
    for (int k = 0; k < 2; ++k)
      table.push_back({static_cast<std::uint16_t>(k), 0x01, 0x00, k == 0, k == 0 ? 2 : 0});
    auto worker = ProgrammingWorker::Create(
        options, table,
        {host, clock, [this](int, bool) { return std::make_unique<support::BorrowedPort>(port); },
         dir / "test.log"});
    worker->Start();
    worker->WaitFor();
  }
  support::TempDir dir;
  support::RecordingHost host;
  support::VirtualClock clock;
  ResettablePort port;
};

TEST(ResetLine, PulsedBeforeTheFirstPollSoTheChipAnswersIt) {
  const struct {
    ResetLine line;
    bool inverted;
    std::vector<std::string> firstEvents;
  } cases[] = {
      {ResetLine::kDtr, false, {"DTR on", "DTR off", "poll"}},
      {ResetLine::kRts, false, {"RTS on", "RTS off", "poll"}},
      // Inverted boards reset when the line is released.
      {ResetLine::kDtr, true, {"DTR off", "DTR on", "poll"}},
  };
  for (const auto& c : cases) {
    ResetRun run({.reset = c.line, .resetInverted = c.inverted}, true);
    EXPECT_EQ(run.host.box, "Programmation complete and successful, please do OFF/ON cycle !!");
    ASSERT_GE(run.port.events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(run.port.events.begin(), run.port.events.begin() + 3),
              c.firstEvents);
    EXPECT_EQ(run.host.attempts, std::vector<std::string>{"1/100"});
  }
}

TEST(ResetLine, APortWithoutModemLinesIsNotedAndTheUploadGoesOn) {
  ResetRun run({.reset = ResetLine::kDtr, .resetEveryPolls = 10}, false);
  // Nobody pulses the chip, so nothing answers; the note came once, not at every tenth poll.
  EXPECT_EQ(run.host.box, "Boot loader not ready ?!");
  EXPECT_EQ(run.host.notes,
            std::vector<std::string>{"No reset pulse: This port has no modem control lines; "
                                     "reset the board by hand while the attempts count"});
  // The outcome carries the note too, for a front end that shows it with the outcome.
  EXPECT_EQ(run.host.outcome.notes, run.host.notes);
  EXPECT_EQ(run.host.attempts.size(), 100u);
}

TEST(ResetLine, NoneLeavesTheLinesAlone) {
  ResetRun run({}, true);
  EXPECT_EQ(run.host.box, "Boot loader not ready ?!");
  for (const std::string& event : run.port.events) EXPECT_EQ(event, "poll");
}

#ifndef _WIN32
TEST(ResetLine, APseudoTerminalRefusesTheLinesWithAPortError) {
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.Valid());
  ASSERT_EQ(::grantpt(master.Get()), 0);
  ASSERT_EQ(::unlockpt(master.Get()), 0);
  const std::string slave = ::ptsname(master.Get());
  SystemClock clock;
  auto port = OpenSerialDevice(slave, false, clock);
  // The system's reason follows the colon, in its own words.
  EXPECT_THROW_MSG_PREFIX(port->SetLine(ResetLine::kDtr, true), PortError,
                          "Unable to assert DTR on " + slave + ": ");
}
#endif

}  // namespace
}  // namespace picupload::link
