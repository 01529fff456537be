// picupload-cli --repeat against a simulator that serves boards one after another on one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tests/cli/fixture_notes.h"
#include "tests/cli/json_line.h"
#include "tests/cli/terminal_process.h"
#include "tests/support/fixture_words.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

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

// Guards against a port closed or a limit kept between boards, a tally that miscounts, a
// failed board that ends the run, and a record that misses a board: two boards, one port, each
// board's outcome in the record and on the output, the final tally last.
TEST(CliRepeat, TwoBoardsOnOnePortEachGetTheImage) {
  const RepeatCase cases[] = {
      {"both pass", 0, 0, kSuccess + "\n" + kSuccess + "\nBoards: 2 passed, 0 failed\n",
       "1" + kWhen + "passed\t" + kSuccess + "\n2" + kWhen + "passed\t" + kSuccess + "\n", true},
      // The first board refuses its second frame (at 0x0008); the next board is still flashed.
      {"first fails", 2, 1, kSuccess + "\nBoards: 1 passed, 1 failed\n",
       "1" + kWhen + "failed\tCode Frame error at 0x0008 !!\n2" + kWhen + "passed\t" + kSuccess +
           "\n",
       false},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    picboot::SimOptions options;
    options.boards = 2;
    options.swapPause = 300ms;
    options.nakFrame = c.nakFrame;
    picboot::Simulator sim(options);
    TempDir dir;
    const auto result = RunProcess({kCli, "--device", sim.SlavePath(), "--repeat", "--count", "2",
                                    "--log", (dir / "test.log").string(), kBlink});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_THAT(
        result.err,
        HasSubstr(c.nakFrame == 0 ? "Boards: 1 passed, 0 failed. Connect the next board.\n"
                                  : "Boards: 0 passed, 1 failed. Connect the next board.\n"));
    EXPECT_THAT(ReadText(dir / "picupload-boards.log"), MatchesRegex(c.boardLog));

    const auto boards = sim.Boards();
    ASSERT_EQ(boards.size(), 2u);
    if (c.firstBoardWhole) {
      EXPECT_TRUE(
          support::HoldsExactly(boards[0].memory, boards[0].written, support::kBlinkWords, true));
    } else {
      // The upload stopped at the refused frame: only the records at 0x0000 and 0x0008 (8
      // words each; the refused one written, as its sum was right) reached the first board.
      EXPECT_EQ(boards[0].written.count(), 16u);
    }
    EXPECT_TRUE(
        support::HoldsExactly(boards[1].memory, boards[1].written, support::kBlinkWords, true));
  }
}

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
  EXPECT_EQ(asLog.status, 1);
  EXPECT_EQ(asLog.err, support::kBlinkNote + "picupload-cli: Unable to write the boards' record " +
                           record.string() +
                           ": it is the upload log, which every board rewrites\n");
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

// Guards against human text among the events, a board's events that do not say which board,
// and a tally a script cannot read: each board's end, the tally between boards and the last.
TEST(CliRepeat, JsonEventsNameTheBoardAndEndWithTheTally) {
  picboot::SimOptions options;
  options.boards = 2;
  options.swapPause = 300ms;
  options.nakFrame = 2;  // the first board refuses the frame at 0x0008
  picboot::Simulator sim(options);
  TempDir dir;
  const auto log = (dir / "test.log").string();
  const auto result = RunProcess({kCli, "--json", "--device", sim.SlavePath(), "--repeat",
                                  "--count", "2", "--log", log, kBlink});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "") << "human text in JSON mode";
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
  std::vector<JsonObject> milestones;
  for (JsonObject event : events) {
    const std::string name = event.at("event").text;
    if (name == "next" || name == "tally") {
      milestones.push_back(event);
      continue;
    }
    ASSERT_TRUE(event.contains("board")) << "an event names no board: " << name;
    if (name == "attempt") {
      EXPECT_EQ(event["limit"], JsonNull()) << "the polls for a board have no limit";
    }
    if (name == "end") {
      ASSERT_EQ(event["seconds"].kind, JsonValue::Kind::kNumber);
      event.erase("seconds");
      milestones.push_back(event);
    }
  }
  const auto end = [&](int board, bool ok, const std::string& message) {
    return JsonObject{
        {"event", JsonText("end")},       {"board", JsonNumber(board)}, {"ok", JsonFlag(ok)},
        {"message", JsonText(message)},   {"detail", JsonNull()},       {"hint", JsonNull()},
        {"exit", JsonNumber(ok ? 0 : 1)}, {"log", JsonText(log)}};
  };
  const std::vector<JsonObject> expected = {
      end(1, false, "Code Frame error at 0x0008 !!"),
      {{"event", JsonText("next")}, {"passed", JsonNumber(0)}, {"failed", JsonNumber(1)}},
      end(2, true, kSuccess),
      {{"event", JsonText("tally")}, {"passed", JsonNumber(1)}, {"failed", JsonNumber(1)}},
  };
  EXPECT_EQ(milestones, expected) << result.out;
}

}  // namespace
}  // namespace picupload
