// picupload-cli --repeat when the boards' record cannot be written between boards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"
#include "tests/cli/json_line.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

using support::JsonNumber;
using support::JsonObject;
using support::JsonText;
using support::ReadText;
using support::TempDir;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using namespace std::chrono_literals;

const std::string kCli = PICUPLOAD_CLI;
const std::string kBlink = std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex";
const std::string kSuccess = support::kSuccessBox;

// Guards against a run that counts on past a record that misses its boards and ends with a tally
// the record does not bear out: once a board's line cannot be added (here the record is moved
// away after board 1 and a folder takes its name), the run says so, names the board, prints no
// tally, waits for no further board and ends with status 1.
TEST(CliRepeatRecord, ARecordThatCannotBeWrittenStopsTheRunWithoutATally) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    picboot::SimOptions options;
    options.boards = 3;
    options.swapPause = 1500ms;  // time to take the record away before board 2 ends
    picboot::Simulator sim(options);
    TempDir dir;
    const auto record = dir / "picupload-boards.log";
    std::thread takeAway([&] {
      for (const auto giveUp = std::chrono::steady_clock::now() + 20s;
           std::chrono::steady_clock::now() < giveUp; std::this_thread::sleep_for(10ms)) {
        std::error_code error;
        if (std::filesystem::file_size(record, error) > 0 && !error) {
          std::filesystem::rename(record, dir / "kept.log");
          std::filesystem::create_directory(record);
          return;
        }
      }
    });
    std::vector<std::string> args = {
        kCli,      "--device", sim.SlavePath(), "--repeat",
        "--count", "3",        "--log",         (dir / "test.log").string()};
    if (json) args.push_back("--json");
    args.push_back(kBlink);
    const auto result = support::RunProcess(args);
    takeAway.join();
    EXPECT_EQ(result.status, 1) << result.err;
    const std::string failure =
        "Unable to write the boards' record " + record.string() + ": File access denied";
    const std::string advice =
        "board 2's outcome, shown above, is not in it, so the run stops here, with no tally. Free "
        "space on that disk or give --log another folder, then start again: the numbering goes on "
        "from the record's last whole line.";
    if (json) {
      std::vector<JsonObject> events;
      ASSERT_NO_THROW(events = support::ParseJsonLines(result.out)) << result.out;
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), (JsonObject{{"event", JsonText("record-failed")},
                                           {"board", JsonNumber(2)},
                                           {"detail", JsonText(failure)},
                                           {"hint", JsonText(advice)}}));
      EXPECT_THAT(result.out, Not(HasSubstr("\"tally\"")));
    } else {
      EXPECT_EQ(result.out, kSuccess + "\n" + kSuccess + "\n") << "a tally was printed";
      EXPECT_THAT(result.err, HasSubstr("picupload-cli: " + failure + "\n  " + advice + "\n"));
      EXPECT_THAT(result.err, Not(HasSubstr("Boards: 2 passed")))
          << "the run went on to wait for board 3";
    }
    EXPECT_THAT(ReadText(dir / "kept.log"),
                MatchesRegex("1\t[-0-9]{10} [:0-9]{8}\tpassed\t" + kSuccess + "\n"));
    const auto boards = sim.Boards();
    ASSERT_GE(boards.size(), 2u);
    EXPECT_TRUE(boards[1].written.any());
    for (std::size_t later = 2; later < boards.size(); ++later)
      EXPECT_TRUE(boards[later].written.none()) << "board " << later + 1 << " was flashed";
  }
}

}  // namespace
}  // namespace picupload
