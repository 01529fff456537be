// picupload-cli --repeat against a simulator that serves boards one after another on one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "sim/simulator.h"
#include "tests/cli/json_line.h"
#include "tests/cli/terminal_process.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/fixture_words.h"
#include "tests/support/in_order.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

using picupload::UniqueFd;
using support::JsonFlag;
using support::JsonNull;
using support::JsonNumber;
using support::JsonObject;
using support::JsonText;
using support::JsonValue;
using support::ParseJsonLines;
using support::ReadText;
using support::RunProcess;
using support::TempDir;
using support::TerminalProcess;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using namespace std::chrono_literals;

const std::string kCli = PICUPLOAD_CLI;
const std::string kBlink = std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex";
const std::string kSuccess = support::kSuccessBox;
// Sequence number, local date and time, result, outcome.
const std::string kWhen = "\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t";

struct RepeatCase {
  const char* name;
  int nakFrame;  // frame of the whole line's session the chip refuses; 0: none
  int status;
  std::string out;
  std::string boardLog;  // a regular expression
  bool firstBoardWhole;  // the first board holds the whole image
};

// Guards against a cancel while waiting for the next board that is taken for a board, or that
// loses the tally: Ctrl-C then ends with 130, the tally of the boards done, and a record of
// those boards only. On a terminal the bar shows the time left while frames go out.
TEST(CliRepeat, CtrlCWhileWaitingForTheNextBoardEndsWithTheTally) {
  picboot::SimOptions options;
  options.boards = 2;
  options.swapPause = 60s;  // the next board never comes during the test
  picboot::Simulator sim(options);
  TempDir dir;
  TerminalProcess cli({kCli, "--device", sim.SlavePath(), "--repeat", "--log",
                       (dir / "test.log").string(), kBlink});
  ASSERT_TRUE(cli.WaitForOutput("Connect the next board.", 20s)) << cli.Printed();
  ASSERT_TRUE(cli.WaitForOutput("Boot loader attempts : 2", 10s))
      << "no polls without a limit: " << cli.Printed();
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.WaitForExit(10s), 130) << cli.Printed();
  EXPECT_THAT(cli.Printed(), HasSubstr("Boards: 1 passed, 0 failed\r\n"));
  EXPECT_THAT(cli.Printed(), ContainsRegex("1/5 frames  [0-9]+\\.[0-9] s  ETA [0-9]+\\.[0-9] s"));
  EXPECT_THAT(ReadText(dir / "picupload-boards.log"),
              MatchesRegex("1" + kWhen + "passed\t" + kSuccess + "\n"));
}

// Guards against a record that the run itself destroys or that is made beside a device: the
// record named as the upload log is refused before any poll and keeps what it held, and a log
// that cannot be one gets no record beside it.
TEST(CliRepeat, TheRecordIsNeverTheLogNorMadeBesideADevice) {
  picboot::SimOptions options;
  options.boards = 2;
  picboot::Simulator sim(options);
  TempDir dir;
  const std::string earlier = "1\t2026-01-01 00:00:00\tpassed\tearlier run\n";
  const auto record = dir.Write("picupload-boards.log", earlier);
  const auto asLog = RunProcess({kCli, "--device", sim.SlavePath(), "--repeat", "--count", "2",
                                 "--log", record.string(), kBlink});
  EXPECT_EQ(asLog.status, 2);
  EXPECT_EQ(asLog.err, "picupload-cli: --log names the boards' record " + record.string() +
                           ", which the upload log would overwrite; give another path\n");
  EXPECT_EQ(ReadText(record), earlier);
  const auto boards = sim.Boards();
  ASSERT_FALSE(boards.empty());
  EXPECT_TRUE(boards.front().written.none()) << "a board was flashed";

  // A folder stands for a log that is a device: refused at the first board, nothing beside it.
  TempDir other;
  std::filesystem::create_directory(other / "logs");
  const auto folder = RunProcess({kCli, "--device", sim.SlavePath(), "--repeat", "--count", "1",
                                  "--log", (other / "logs").string(), kBlink});
  EXPECT_EQ(folder.status, 1);
  EXPECT_FALSE(std::filesystem::exists(other / "picupload-boards.log"));
}

using Steady = std::chrono::steady_clock;

double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Guards against a board counted that was never flashed, or counted twice: each fault on the
// line that a signal ends, the run's end, its status, its texts, the record's lines and the
// tally. (A device that went away is tested in-process, run_engine_test.cpp.)
TEST(CliRepeat, OnlyBoardsReachedAreCountedAndEachOnce) {
  struct Case {
    const char* name;
    picboot::SimOptions options;
    int signal;  // sent once `signalAfter` was printed
    std::string signalAfter;
    int status;
    std::vector<std::string> printed;  // in this order
    std::string tally;
    std::string record;  // a regular expression
  };
  const auto boards = [](int count, auto change) {
    picboot::SimOptions options;
    options.boards = count;
    options.swapPause = 1500ms;
    change(options);
    return options;
  };
  const std::string passed = "1" + kWhen + "passed\t" + kSuccess + "\n";
  const Case cases[] = {
      // One board whose bootloader answers every poll, never removed: it is not counted again,
      // and Ctrl-C ends the wait for it to leave.
      {"a board that stays",
       boards(1, [](auto& o) { o.answerEveryPoll = true; }),
       SIGINT,
       "Remove the board.",
       130,
       {kSuccess, "Remove the board."},
       "Boards: 1 passed, 0 failed",
       passed},
      // A frame never answered, then SIGTERM: canceled after the read in progress, not failed
      // after the retry budget.
      {"a signal while a frame's answer is awaited",
       boards(1, [](auto& o) { o.silentFrame = 2; }),
       SIGTERM,
       "frames",
       130,
       {"Programmation has been canceled !", "partly programmed"},
       "Boards: 0 passed, 0 failed",
       "1" + kWhen + "canceled\tProgrammation has been canceled !\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    picboot::Simulator sim(c.options);
    TempDir dir;
    TerminalProcess cli({kCli, "--device", sim.SlavePath(), "--repeat", "--count", "3", "--log",
                         (dir / "test.log").string(), kBlink});
    ASSERT_TRUE(cli.WaitForOutput(c.signalAfter, 20s)) << cli.Printed();
    std::this_thread::sleep_for(300ms);
    cli.Signal(c.signal);
    const auto signaled = Steady::now();
    EXPECT_EQ(cli.WaitForExit(10s), c.status) << cli.Printed();
    EXPECT_LT(SecondsSince(signaled), 1.0) << "a signal did not end the wait within a second";
    const std::string& printed = cli.Printed();
    support::ExpectInOrder(printed, c.printed);
    EXPECT_THAT(printed, HasSubstr(c.tally + "\r\n"));
    EXPECT_THAT(ReadText(dir / "picupload-boards.log"), MatchesRegex(c.record));
  }
}

// Guards against two runs' boards that cannot be told apart in one record: the numbering goes
// on from the record's last line.
TEST(CliRepeat, TheRecordsNumberingContinuesFromItsLastLine) {
  picboot::Simulator sim;
  TempDir dir;
  const std::string earlier =
      "6\t2026-01-01 00:00:00\tpassed\tearlier\n7\t2026-01-01 00:01:00\t"
      "failed\tearlier too\n";
  dir.Write("picupload-boards.log", earlier);
  const auto result = RunProcess({kCli, "--device", sim.SlavePath(), "--repeat", "--count", "1",
                                  "--log", (dir / "test.log").string(), kBlink});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(ReadText(dir / "picupload-boards.log"),
              MatchesRegex(earlier + "8" + kWhen + "passed\t" + kSuccess + "\n"));
}

// Guards against one device held twice in one run, the second copy failing as "in use": a
// symbolic link and its target are one device.
TEST(CliRepeat, OneDeviceUnderTwoNamesIsBadUsage) {
  picboot::Simulator sim;
  TempDir dir;
  const auto alias = dir / "alias";
  std::filesystem::create_symlink(sim.SlavePath(), alias);
  const auto result = RunProcess({kCli, "--device", sim.SlavePath(), "--device", alias.string(),
                                  "--log", (dir / "test.log").string(), kBlink});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_THAT(result.err, HasSubstr("the device " + alias.string() + " is given twice"));
  EXPECT_TRUE(sim.Boards().front().written.none());
}

}  // namespace
}  // namespace picupload
