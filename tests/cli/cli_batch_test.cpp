// picupload-cli with several boards: one worker each, logs that never collide, the worst
// outcome as the exit status, and no board waiting for another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "sim/simulator.h"
#include "tests/cli/json_line.h"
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
using support::ParseJsonLines;
using support::ReadText;
using support::RunProcess;
using support::TempDir;
using testing::HasSubstr;

// The program under test and the HEX file every upload in this file sends; both paths are built
// from the PICUPLOAD_CLI and PICUPLOAD_FIXTURES macros.
const std::string kCli = PICUPLOAD_CLI;
const std::string kBlink = std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex";
// A reference to the support header's success text, so the expected rows and the outcome the CLI
// prints are always the same string.
constexpr auto& kSuccess = support::kSuccessBox;

// Each case passes the path given to --log and the device, and expects the per-board log name the
// batch would write to.
TEST(UploadLogPathForDevice, EachBoardGetsItsOwnLogBesideTheGivenOne) {
  // Shared by every call and never cleared, so names handed out by earlier cases count for later
  // ones; the order of the cases is part of the test.
  std::vector<std::filesystem::path> taken;
  struct Case {
    const char* fault;
    std::filesystem::path log;
    std::string device;
    std::filesystem::path expected;
  };
  // The third case also ends in ttyUSB0, but the first case already took test-ttyUSB0.log, so it
  // gets the -2 suffix. The fifth case turns ':' and ' ' into '_'. A /dev/null log stays /dev/null
  // for every board.
  const Case cases[] = {
      {"device folder kept in the name", "/opt/pic/test.log", "/dev/ttyUSB0",
       "/opt/pic/test-ttyUSB0.log"},
      {"a second board overwrote the first one's log", "/opt/pic/test.log", "/dev/ttyUSB1",
       "/opt/pic/test-ttyUSB1.log"},
      {"the same name in another folder shared a log", "/opt/pic/test.log", "/dev/serial/ttyUSB0",
       "/opt/pic/test-ttyUSB0-2.log"},
      {"Windows names broke the file name", "C:/pic/run.txt", "\\\\.\\COM12",
       "C:/pic/run-COM12.txt"},
      {"characters a file system refuses", "/opt/pic/test.log", "/dev/board:a b",
       "/opt/pic/test-board_a_b.log"},
      {"files made in /dev beside the null device", "/dev/null", "/dev/ttyUSB0", "/dev/null"},
  };
  // The fault text is printed only when a case fails, naming what that case guards against.
  for (const Case& c : cases)
    EXPECT_EQ(cli::UploadLogPathForDevice(c.log, c.device, taken), c.expected) << c.fault;
}

// The worst of several outcomes decides the exit status: any cancel gives 130, otherwise any
// failure gives 1, and only all successes give 0.
TEST(WorstResult, CancelBeatsFailureBeatsSuccess) {
  using link::Result;
  constexpr Result kOk = Result::kSucceeded, kFail = Result::kFailed, kCancel = Result::kCanceled;
  struct Case {
    std::vector<Result> results;
    // Exit status of the worst result, as ExitStatusOf maps it.
    int worst;  // as the exit status
  };
  // {kFail, kCancel, kOk} and {kCancel, kFail} show that the position of a result in the list does
  // not matter. The one-element lists check that a single board maps straight to its own status.
  const Case cases[] = {
      {{kOk, kOk, kOk}, 0},
      {{kOk, kFail, kOk}, 1},
      {{kFail, kCancel, kOk}, 130},
      {{kCancel, kFail}, 130},
      {{kOk}, 0},
      {{kFail}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cli::ExitStatusOf(cli::WorstResult(c.results)), c.worst)
        << testing::PrintToString(c.results);
}

// Each column is as wide as its longest shown entry plus two spaces. The escaped name
// /dev/tty\x1B[2J is 15 characters, so "device" is padded to 17. The time is right-aligned with
// one decimal: 3.31 shows as 3.3 s and 12.04 as 12.0 s.
TEST(SummaryTable, ColumnsLineUpAndNamesAreMadeHarmless) {
  // Fields in the order device, outcome, seconds, log, as the expected table shows them.
  const cli::BoardRow boards[] = {
      {"/dev/ttyUSB0", kSuccess, 3.31, "/x/test-ttyUSB0.log"},
      {"/dev/tty\x1b[2J", "Code Frame error at 0x0008 !!", 12.04, "/x/test-tty__2J.log"},
  };
  EXPECT_EQ(cli::SummaryTable(boards),
            "device           outcome                                                          "
            "   time  log\n"
            "/dev/ttyUSB0     Programmation complete and successful, please do OFF/ON cycle !!"
            "   3.3 s  /x/test-ttyUSB0.log\n"
            "/dev/tty\\x1B[2J  Code Frame error at 0x0008 !!                                   "
            "  12.0 s  /x/test-tty__2J.log\n");
}

// Three simulated boards, each under a name of its own in the test's folder.
struct Boards {
  // Each option set is copied and its link set to a name inside dir. The simulator is then reached
  // under that name, and devices keeps those paths in the same order as options.
  explicit Boards(const TempDir& dir, const std::vector<picboot::SimOptions>& options) {
    const char* names[] = {"boardA", "boardB", "boardC"};
    for (std::size_t i = 0; i < options.size(); ++i) {
      picboot::SimOptions named = options[i];
      named.link = dir / names[i];
      sims.push_back(std::make_unique<picboot::Simulator>(named));
      devices.push_back(named.link.string());
    }
  }
  // One "--device PATH" pair per simulator, in construction order, so the CLI sees the boards in
  // that order.
  std::vector<std::string> Arguments() const {
    std::vector<std::string> args;
    for (const auto& device : devices) {
      args.push_back("--device");
      args.push_back(device);
    }
    return args;
  }
  // Held through unique_ptr so a simulator never moves when the vector grows.
  std::vector<std::unique_ptr<picboot::Simulator>> sims;
  std::vector<std::string> devices;
};

// Concatenates head, boards and tail in that order. The callers end the tail with the HEX file,
// which keeps it the last argument after all the --device pairs.
std::vector<std::string> Command(const std::vector<std::string>& head,
                                 const std::vector<std::string>& boards,
                                 const std::vector<std::string>& tail) {
  std::vector<std::string> all = head;
  all.insert(all.end(), boards.begin(), boards.end());
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// One of three boards refuses a frame: the other two still finish, and the exit status is 1, the
// failure's status.
TEST(CliBatch, OneFailingBoardDoesNotStopTheOthers) {
  TempDir dir;
  picboot::SimOptions refusing;
  // Makes the middle board refuse its third frame.
  refusing.nakFrame = 3;
  Boards boards(dir, {{}, refusing, {}});
  const auto result = RunProcess(
      Command({kCli}, boards.Arguments(), {"--log", (dir / "test.log").string(), kBlink}));
  EXPECT_EQ(result.status, 1) << result.err;
  // Each board's port and what to do now, before the lines that count the attempts.
  std::string guides;
  // The three guide lines are joined in device order and searched as one block. This means every
  // board's polling line is printed, one right after another, before any other output.
  for (const std::string& device : boards.devices)
    guides += "picupload-cli: polling " + device + ": reset or switch on the board now\n";
  EXPECT_THAT(result.err, HasSubstr(guides));

  // Boards 0 and 2 must each hold exactly blink's words once their first session has ended.
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(boards.sims[i]->WaitForSessions(1, std::chrono::seconds(5)));
    EXPECT_TRUE(support::HoldsExactly(boards.sims[i]->Memory(), boards.sims[i]->Written(),
                                      support::kBlinkWords, true))
        << boards.devices[i];
  }
  // The refusing board holds what reached it up to the refused third frame (its words are
  // written before the chip answers); the fourth and fifth frames were never sent.
  ASSERT_TRUE(boards.sims[1]->WaitForSessions(1, std::chrono::seconds(5)));
  // Only the first 22 of blink's words, those of the frames up to and including the refused one.
  EXPECT_TRUE(support::HoldsExactly(boards.sims[1]->Memory(), boards.sims[1]->Written(),
                                    support::FixtureWords(support::kBlinkWords).first(22), true));

  // One row per board, in the order given, each naming its own log.
  const std::string b = boards.devices[1];
  // The summary table goes to standard output and starts with its header row.
  EXPECT_THAT(result.out, testing::StartsWith("device"));
  const std::string rows[] = {"boardA  " + std::string(kSuccess),
                              "boardB  Code Frame error at 0x0010 !!",
                              "boardC  " + std::string(kSuccess)};
  // Each search starts where the previous row was found, so the rows must appear in the order the
  // boards were given.
  std::size_t at = 0;
  for (const std::string& row : rows) {
    at = result.out.find(row, at);
    EXPECT_NE(at, std::string::npos) << row << "\n" << result.out;
  }
  // Every board has its own log beside test.log, named test-<device name>.log, and the table names
  // that path.
  for (const char* name : {"boardA", "boardB", "boardC"}) {
    const auto log = dir / ("test-" + std::string(name) + ".log");
    EXPECT_THAT(result.out, HasSubstr(log.string()));
    ASSERT_TRUE(std::filesystem::exists(log)) << log;
  }
  // A whole log ends with the last frame's OK; the refused one with the frame it refused.
  EXPECT_THAT(ReadText(dir / "test-boardA.log"), testing::EndsWith("OK\r\n"));
  // The refused board's log ends with the frame that was refused, as sent.
  EXPECT_THAT(ReadText(dir / "test-boardB.log"),
              testing::EndsWith(" $00 $10 $0C $A1 $00 $A1 $0B $11 $28 $A0 $0B $0F $28 $08 $00 "
                                "$74\r\n"));
  // With several boards only the per-board logs are written, never the path given to --log itself.
  EXPECT_FALSE(std::filesystem::exists(dir / "test.log")) << "the single log was written too";
}

// In JSON mode every event carries a "device" field: a board's path, or null for events about the
// HEX file. Errors go into events, so standard error stays empty.
TEST(CliBatch, JsonEventsNameTheirBoard) {
  TempDir dir;
  picboot::SimOptions refusing;
  // The second board refuses its very first frame, so it must report no progress at all.
  refusing.nakFrame = 1;
  Boards boards(dir, {{}, refusing});
  const auto result = RunProcess(Command({kCli, "--json"}, boards.Arguments(),
                                         {"--log", (dir / "test.log").string(), kBlink}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
  std::map<std::string, std::vector<JsonObject>> byBoard;
  for (const JsonObject& event : events) {
    ASSERT_TRUE(event.contains("device")) << "an event names no board";
    // Of the file, not of a board: blink's configuration word, which no board gets.
    if (event.at("device") == JsonNull()) {
      EXPECT_EQ(event.at("event"), JsonText("note"));
      continue;
    }
    // Groups each board's events in the order they were printed, so front() and back() below are
    // that board's first and last events.
    byBoard[event.at("device").text].push_back(event);
  }
  ASSERT_EQ(byBoard.size(), 2u);
  const auto& good = byBoard[boards.devices[0]];
  const auto& bad = byBoard[boards.devices[1]];
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(bad.empty());
  // Each board's own stream: every frame acknowledged, then its end; or no progress at all.
  int progress = 0;
  // The good board's frames are counted, and blink takes five, as the refusing-board test above
  // also shows.
  for (const JsonObject& event : good) progress += event.at("event").text == "progress";
  EXPECT_EQ(progress, 5);
  EXPECT_EQ(good.back().at("event"), JsonText("end"));
  EXPECT_EQ(good.back().at("ok"), JsonFlag(true));
  EXPECT_EQ(good.back().at("log"), JsonText((dir / "test-boardA.log").string()));
  for (const JsonObject& event : bad) EXPECT_NE(event.at("event"), JsonText("progress"));
  // Each board's port, told before its first poll.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& board = byBoard[boards.devices[i]];
    // The whole port event is compared. Device paths given with --device carry no number, by_id or
    // product, and chosen_by reads "option".
    const JsonObject port = {
        {"event", JsonText("port")},
        {"device", JsonText(boards.devices[i])},
        {"number", JsonNull()},
        {"by_id", JsonNull()},
        {"product", JsonNull()},
        {"chosen_by", JsonText("option")},
        {"bluetooth", JsonFlag(false)},
        {"text", JsonText("polling " + boards.devices[i] + ": reset or switch on the board now")}};
    EXPECT_EQ(board.front(), port);
  }
  // The refused first frame is reported at address 0x0000.
  EXPECT_EQ(bad.back().at("message"), JsonText("Code Frame error at 0x0000 !!"));
  EXPECT_EQ(bad.back().at("exit"), JsonNumber(1));
}

// A path that does not exist is given first, then one working simulator, with the HEX file after
// both.
TEST(CliBatch, APortThatDoesNotOpenGetsTheDoctorsHint) {
  TempDir dir;
  Boards boards(dir, {{}});
  const std::string missing = (dir / "unplugged").string();
  const auto result = RunProcess(Command({kCli, "--json", "--device", missing}, boards.Arguments(),
                                         {"--log", (dir / "test.log").string(), kBlink}));
  EXPECT_EQ(result.status, 1);
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
  // The missing port's outcome is its "end" event; the working board's events are skipped.
  const auto end = std::ranges::find_if(events, [&](const JsonObject& event) {
    return event.at("device").text == missing && event.at("event").text == "end";
  });
  ASSERT_NE(end, events.end()) << result.out;
  EXPECT_EQ(end->at("message"), JsonText("Unable to open COM PORT #" + missing + " !!"));
  // Not only what the error means, but what is there instead.
  EXPECT_THAT(end->at("hint").text,
              testing::AllOf(testing::StartsWith("no such device " + missing),
                             testing::AnyOf(HasSubstr("\nserial ports present now:"),
                                            HasSubstr("\nno serial port is present now"))));
}

// Boards run side by side: three take less than 1.6 times as long as one.
TEST(CliBatch, ThreeBoardsTakeAboutAsLongAsOne) {
  TempDir dir;
  // Slow enough that the upload, not starting the program, makes up most of the time.
  picboot::SimOptions slow;
  // A 150 ms delay on each acknowledgement, so the upload itself outweighs the process start-up in
  // both timings.
  slow.ackDelay = std::chrono::milliseconds(150);
  Boards boards(dir, {slow, slow, slow});
  // Runs the CLI on the given --device arguments, expects success and returns the wall time in
  // seconds.
  auto timed = [&](const std::vector<std::string>& devices) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = RunProcess(
        Command({kCli, "--quiet"}, devices, {"--log", (dir / "test.log").string(), kBlink}));
    EXPECT_EQ(result.status, 0) << result.err;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double one = timed({"--device", boards.devices[0]});
  const double three = timed(boards.Arguments());
  // RecordProperty stores both times in the test report, so slow runs can be seen even when the
  // test passes.
  RecordProperty("one_board_s", std::to_string(one));
  RecordProperty("three_boards_s", std::to_string(three));
  // Sequential uploads would take about three times one board's time, far above the 1.6 allowed.
  EXPECT_LT(three, 1.6 * one) << "one board: " << one << " s, three: " << three << " s";
}

// The same device named twice is a usage error with status 2, whether it is given directly or
// reached through the settings file's port mapping.
TEST(CliBatch, BoardsAreGivenOnceEach) {
  TempDir dir;
  const auto twice = RunProcess({kCli, "--device", "/dev/a", "--device", "/dev/a", kBlink});
  EXPECT_EQ(twice.status, 2);
  EXPECT_THAT(twice.err, HasSubstr("the device /dev/a is given twice"));
  // Two port numbers that the settings file maps to one device.
  const auto cli = dir / "picupload-cli";
  // The program runs from a copy in the test folder, beside the picupload.ini written next.
  std::filesystem::copy_file(kCli, cli);
  // COM3 and COM4 both map to one device path, so --port 3 --port 4 name one board twice.
  dir.Write("picupload.ini", "[Devices]\nCOM3=/dev/picupload-x\nCOM4=/dev/picupload-x\n");
  const auto mapped = RunProcess({cli.string(), "--port", "3", "--port", "4", kBlink});
  EXPECT_EQ(mapped.status, 2);
  EXPECT_THAT(mapped.err, HasSubstr("two boards name the device /dev/picupload-x"));
}

}  // namespace
}  // namespace picupload
