// picupload-cli --run: the reset line pulsed once after a successful upload so that the new
// program starts, in virtual time over fake boards whose modem lines are watched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/cli/in_process.h"
#include "tests/cli/json_line.h"
#include "tests/support/in_order.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

using namespace std::chrono_literals;
using support::FakeBoard;
using support::InProcessResult;
using support::InProcessSystem;
using support::JsonFlag;
using support::JsonObject;
using support::JsonText;
using support::LineChange;
using support::ParseJsonLines;
using support::RunInProcess;
using support::TempDir;
using testing::HasSubstr;
using testing::Not;

const std::string kHello = std::string(PICUPLOAD_FIXTURES) + "/hello.inhx32.hex";
const std::string kSuccess = support::kSuccessBox;
const std::string kDevice = "/dev/fake0";
const std::string kPulsedDtr =
    "picupload-cli: pulsed the DTR line for 50 ms to reset the board and start the new program\n";
const std::string kNoPulse =
    "picupload-cli: warning: No reset pulse after the upload: This port has no modem control "
    "lines; switch the board off and on to start the new program\n";

std::vector<std::string> Changes(const std::vector<LineChange>& changes) {
  std::vector<std::string> names;
  for (const LineChange& change : changes) names.push_back(change.change);
  return names;
}

InProcessResult Upload(std::vector<std::string> options, const InProcessSystem& system,
                       const TempDir& dir) {
  options.insert(options.end(), {"--log", (dir / "test.log").string(), kHello});
  return RunInProcess(options, system);
}

// The exact changes of the line: the upload's own pulse before its first poll, then, after a
// success only and once its text is out, one pulse of the same line the same way round.
// Guards against a pulse after a failure or a cancel, one nobody asked for, one of the wrong
// polarity or length, and one before the success is told.
TEST(RunAfterUpload, TheLineIsPulsedOnceAfterASuccessOnly) {
  struct Case {
    const char* fault;
    std::vector<std::string> options;
    int refuseFrame;
    int cancelAfterFrames;
    int status;
    std::vector<std::string> changes;
    bool pulsedAfter;  // the last pulse is --run's
  };
  const Case cases[] = {
      {"no pulse after a success",
       {"--reset", "dtr", "--run"},
       0,
       0,
       0,
       {"DTR+", "DTR-", "DTR+", "DTR-"},
       true},
      {"the pulse the wrong way round",
       {"--reset", "rts", "--reset-invert", "--run"},
       0,
       0,
       0,
       {"RTS-", "RTS+", "RTS-", "RTS+"},
       true},
      {"a pulse nobody asked for", {"--reset", "dtr"}, 0, 0, 0, {"DTR+", "DTR-"}, false},
      // hello has 2 frames: the second is refused, or the cancel comes once the first was taken.
      {"a pulse after a refused frame",
       {"--reset", "dtr", "--run"},
       2,
       0,
       1,
       {"DTR+", "DTR-"},
       false},
      {"a pulse after a cancel", {"--reset", "dtr", "--run"}, 0, 1, 130, {"DTR+", "DTR-"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    InProcessSystem system;
    system.oneStream = true;
    system.cancelAfterFrames = c.cancelAfterFrames;
    system.boards[kDevice] = FakeBoard{.refuseFrame = c.refuseFrame, .modemLines = true};
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--device", kDevice});
    const InProcessResult result = Upload(options, system, dir);
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_EQ(Changes(result.lineChanges), c.changes);
    for (const LineChange& change : result.lineChanges) {
      EXPECT_EQ(change.device, kDevice);
      EXPECT_FALSE(change.onMonitor);
    }
    if (!c.pulsedAfter) {
      EXPECT_THAT(result.out, Not(HasSubstr("pulsed")));
      continue;
    }
    ASSERT_EQ(result.lineChanges.size(), 4u);
    const LineChange& asserted = result.lineChanges[2];
    const LineChange& released = result.lineChanges[3];
    EXPECT_EQ(released.at - asserted.at, 50ms) << "a pulse too short for the capacitor on MCLR";
    // The success first, whole, then the pulse, then what is said of it.
    const std::size_t success = result.out.find(kSuccess + "\n");
    ASSERT_NE(success, std::string::npos) << result.out;
    EXPECT_GE(asserted.printedBefore, success + kSuccess.size() + 1) << result.out;
    const std::string said =
        c.options[1] == "rts" ? "pulsed the RTS line, inverted, for 50 ms" : kPulsedDtr;
    support::ExpectInOrder(result.out, {kSuccess + "\n", said});
    EXPECT_GE(result.out.find(said), released.printedBefore) << "told before it was done";
  }
}

// With --monitor the pulse goes on the monitor's own port once it is open, so that the program's
// first line is shown: the success, the pulse, the monitor's line, then the program. Without
// --run the program waits for a power cycle, and the monitor says so.
TEST(RunAfterUpload, TheMonitorShowsTheNewProgramFromItsStart) {
  for (const bool run : {true, false}) {
    SCOPED_TRACE(run ? "--run --monitor" : "--monitor alone");
    TempDir dir;
    InProcessSystem system;
    system.oneStream = true;
    system.boards[kDevice] = FakeBoard{.modemLines = true, .program = "Hello\r\n"};
    std::vector<std::string> options = {"--reset", "dtr", "--monitor", "--device", kDevice};
    if (run) options.insert(options.begin(), "--run");
    const InProcessResult result = Upload(options, system, dir);
    EXPECT_EQ(result.status, 0) << result.out;
    if (!run) {
      EXPECT_EQ(Changes(result.lineChanges), (std::vector<std::string>{"DTR+", "DTR-"}));
      support::ExpectInOrder(
          result.out,
          {kSuccess + "\n", "Monitoring " + kDevice +
                                " at 115200 baud: switch the board off and on to start its "
                                "program; Ctrl-C ends.\n"});
      EXPECT_THAT(result.out, Not(HasSubstr("Hello")));
      continue;
    }
    ASSERT_EQ(result.lineChanges.size(), 4u);
    EXPECT_EQ(Changes(result.lineChanges),
              (std::vector<std::string>{"DTR+", "DTR-", "DTR+", "DTR-"}));
    EXPECT_FALSE(result.lineChanges[1].onMonitor);
    EXPECT_TRUE(result.lineChanges[2].onMonitor) << "pulsed before the monitor listened";
    EXPECT_TRUE(result.lineChanges[3].onMonitor);
    support::ExpectInOrder(
        result.out, {kSuccess + "\n", kPulsedDtr,
                     "Monitoring " + kDevice + " at 115200 baud: Ctrl-C ends.\n", "Hello\n"});
  }
}

// A server on another machine still closing the upload's connection may turn the next one away:
// at the upload's baud the monitor goes on over the upload's own connection, and at another baud
// it connects again within a bound. Only a network port is tried again.
TEST(RunAfterUpload, TheMonitorOfANetworkPortNeedsNoSecondConnectionOrRetriesIt) {
  const std::string network = "rfc2217://127.0.0.1:2217";
  const struct {
    std::string device;
    const char* baud;
    int refused;
    int status;
    const char* printed;
  } cases[] = {
      {network, "115200", 1000, 0, "Monitoring rfc2217://127.0.0.1:2217 at 115200 baud"},
      {network, "9600", 3, 0, "Hello\n"},
      {network, "9600", 1000, 1, "cannot monitor the board: Unable to open COM PORT #"},
      {"/dev/ttyUSB0", "115200", 1, 1,
       "the reset line was not pulsed: switch the board off and on to start the new program"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " at " + c.baud + ", refused " + std::to_string(c.refused));
    TempDir dir;
    InProcessSystem system;
    system.oneStream = true;
    system.monitorOpensRefused = c.refused;
    system.boards[c.device] = FakeBoard{.modemLines = true, .program = "Hello\r\n"};
    const InProcessResult result =
        Upload({"--run", "--reset", "dtr", "--monitor", c.baud, "--device", c.device}, system, dir);
    EXPECT_EQ(result.status, c.status) << result.out;
    support::ExpectInOrder(result.out, {kSuccess + "\n", c.printed});
  }
}

// A port without modem lines (a pseudo-terminal): the pulse after the upload is said not to have
// happened, with what to do instead, and the upload's success and status stand.
TEST(RunAfterUpload, APortWithoutModemLinesWarnsAndTheSuccessStands) {
  for (const bool monitor : {false, true}) {
    SCOPED_TRACE(monitor ? "with --monitor" : "alone");
    TempDir dir;
    InProcessSystem system;
    system.boards[kDevice] = FakeBoard{};
    std::vector<std::string> options = {"--reset", "dtr", "--run", "--device", kDevice};
    if (monitor) options.push_back("--monitor");
    const InProcessResult result = Upload(options, system, dir);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kSuccess + "\n");
    EXPECT_THAT(result.err, HasSubstr(kNoPulse));
    EXPECT_THAT(result.err, Not(HasSubstr("pulsed the")));
    if (monitor) {
      support::ExpectInOrder(result.err,
                             {kNoPulse, "switch the board off and on to start its program"});
    }
  }
}

// With --json the pulse is one event, after the last frame's and before the end, which stays
// last; none after a failure.
TEST(RunAfterUpload, JsonTellsThePulseAsAnEventBeforeTheEnd) {
  struct Case {
    const char* fault;
    FakeBoard board;
    bool ok;
    bool event;
    bool pulsed;
  };
  const Case cases[] = {
      {"the pulse untold", {.modemLines = true}, true, true, true},
      {"a line that did nothing told as pulsed", {}, true, true, false},
      {"a pulse told after a failure", {.refuseFrame = 1, .modemLines = true}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    InProcessSystem system;
    system.boards[kDevice] = c.board;
    const InProcessResult result =
        Upload({"--json", "--reset", "dtr", "--run", "--device", kDevice}, system, dir);
    EXPECT_EQ(result.status, c.ok ? 0 : 1) << result.err;
    EXPECT_EQ(result.err, "") << "human text in JSON mode";
    std::vector<JsonObject> events;
    ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().at("event"), JsonText("end"));
    EXPECT_EQ(events.back().at("ok"), JsonFlag(c.ok));
    const JsonObject& beforeEnd = events[events.size() - 2];
    if (!c.event) {
      for (const JsonObject& event : events) EXPECT_NE(event.at("event"), JsonText("run"));
      continue;
    }
    EXPECT_EQ(events[events.size() - 3].at("event"), JsonText("progress")) << result.out;
    const JsonObject expected = {
        {"event", JsonText("run")},
        {"line", JsonText("dtr")},
        {"inverted", JsonFlag(false)},
        {"pulsed", JsonFlag(c.pulsed)},
        {"text", JsonText(c.pulsed ? "pulsed the DTR line for 50 ms to reset the board and start "
                                     "the new program"
                                   : "No reset pulse after the upload: This port has no modem "
                                     "control lines; switch the board off and on to start the "
                                     "new program")}};
    EXPECT_EQ(beforeEnd, expected) << result.out;
  }
}

// Several boards at once: each board that succeeded is pulsed on its own line, once, and told on
// its own line; the one that failed is not.
TEST(RunAfterUpload, SeveralBoardsEachPulsedOnlyAfterItsOwnSuccess) {
  TempDir dir;
  InProcessSystem system;
  system.boards["/dev/fake0"] = FakeBoard{.modemLines = true};
  system.boards["/dev/fake1"] = FakeBoard{.refuseFrame = 2, .modemLines = true};
  const InProcessResult result = Upload(
      {"--reset", "dtr", "--run", "--device", "/dev/fake0", "--device", "/dev/fake1"}, system, dir);
  EXPECT_EQ(result.status, 1) << result.err;
  std::vector<std::string> first, second;
  for (const LineChange& change : result.lineChanges)
    (change.device == "/dev/fake0" ? first : second).push_back(change.change);
  EXPECT_EQ(first, (std::vector<std::string>{"DTR+", "DTR-", "DTR+", "DTR-"}));
  EXPECT_EQ(second, (std::vector<std::string>{"DTR+", "DTR-"}));
  EXPECT_THAT(result.err, HasSubstr("picupload-cli: /dev/fake0: pulsed the DTR line for 50 ms"));
  EXPECT_THAT(result.err, Not(HasSubstr("/dev/fake1: pulsed")));
}

}  // namespace
}  // namespace picupload
