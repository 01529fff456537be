// --repeat's pure parts: its options, the tally, the boards' record and the port kept open.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/repeat.h"
#include "common/error.h"
#include "tests/support/expect_throw.h"
#include "tests/support/temp_dir.h"
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>

#include "common/system_calls.h"
#include "common/unique_handle.h"
#include "tests/support/system_call_faults.h"
#endif

namespace picupload::cli {
namespace {

Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "picupload-cli");
  return ParseArguments(static_cast<int>(args.size()), args.data());
}

TEST(RepeatOptions, CountNeedsRepeatAndRepeatOneUploadToOneBoard) {
  const Options repeat = Parse({"--repeat", "fw.hex"});
  EXPECT_TRUE(repeat.repeat);
  EXPECT_EQ(repeat.boardCount, 0);
  const Options counted = Parse({"--repeat", "--count", "25", "fw.hex"});
  EXPECT_EQ(counted.boardCount, 25);
  EXPECT_FALSE(Parse({"fw.hex"}).repeat);

  EXPECT_EQ(Parse({"--repeat", "--count", "9999", "fw.hex"}).boardCount, 9999);
}

TEST(BoardRecord, OneTabSeparatedLinePerBoardBesideTheUploadLog) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 6;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 7;
  EXPECT_EQ(BoardLogLine(1, when, link::Result::kSucceeded, "Programmation complete"),
            "1\t2026-12-06 09:05:07\tpassed\tProgrammation complete\n");
  EXPECT_EQ(BoardLogLine(12, when, link::Result::kFailed, "Code Frame error at 0x0008 !!"),
            "12\t2026-12-06 09:05:07\tfailed\tCode Frame error at 0x0008 !!\n");
  EXPECT_EQ(BoardLogLine(3, when, link::Result::kCanceled, "Programmation has been canceled !"),
            "3\t2026-12-06 09:05:07\tcanceled\tProgrammation has been canceled !\n");
  EXPECT_EQ(BoardsRecordPath(std::filesystem::path("x") / "test.log"),
            std::filesystem::path("x") / "picupload-boards.log");
  EXPECT_EQ(TallyText({3, 1}), "Boards: 3 passed, 1 failed");
}

TEST(BoardRecord, LinesAreAppendedAcrossRunsAndAFailureIsThrown) {
  support::TempDir dir;
  const auto record = dir / "picupload-boards.log";
  AppendBoardLogLine(record, "1\tearlier run\n");
  AppendBoardLogLine(record, "");  // the check before the first board adds nothing
  AppendBoardLogLine(record, "1\tthis run\n");
  EXPECT_EQ(support::ReadText(record), "1\tearlier run\n1\tthis run\n");
  const auto missing = dir / "missing" / "picupload-boards.log";
  // Each system names a missing folder its own way.
#ifdef _WIN32
  const std::string why = "The specified path is invalid";
#else
  const std::string why = "The specified file was not found";
#endif
  EXPECT_THROW_MSG(AppendBoardLogLine(missing, "x\n"), Error,
                   "Unable to write the boards' record " + missing.string() + ": " + why);
}

TEST(BoardRecord, TheHexFileIsNeverTheRecord) {
  support::TempDir dir;
  const std::string image = ":0400000001020304F2\n:00000001FF\n";
  const auto hex = dir.Write("picupload-boards.log", image);
  EXPECT_THROW_MSG(
      AppendBoardLogLine(hex, "1\tpassed\n", hex), Error,
      "Unable to write the boards' record " + hex.string() + ": it is the HEX file being uploaded");
  EXPECT_EQ(support::ReadText(hex), image);
  // Another record is written whatever the HEX file.
  AppendBoardLogLine(dir / "record.log", "1\tpassed\n", hex);
  EXPECT_EQ(support::ReadText(dir / "record.log"), "1\tpassed\n");
#ifndef _WIN32
  // Under another name.
  const auto link = dir / "boards" / "picupload-boards.log";
  std::filesystem::create_directory(dir / "boards");
  std::filesystem::create_symlink(hex, link);
  EXPECT_THROW_MSG(AppendBoardLogLine(link, "1\tpassed\n", hex), Error,
                   "Unable to write the boards' record " + link.string() +
                       ": it is the HEX file being uploaded");
  EXPECT_EQ(support::ReadText(hex), image);
#endif
}

#ifndef _WIN32
TEST(BoardRecord, AFifoIsRefusedAtOnce) {
  support::TempDir dir;
  const auto fifo = dir / "picupload-boards.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Opened for writing with nobody reading, a plain open would wait for ever.
  EXPECT_THROW_MSG(
      AppendBoardLogLine(fifo, "1\n"), Error,
      "Unable to write the boards' record " + fifo.string() + ": it is not a regular file");
}
#endif

// Lines as a run writes them, and lines that a full disk or a crash cut short.
const std::string kLine43 = "43\t2026-12-17 16:15:02\tpassed\tProgrammation complete\n";
const std::string kLine44 = "44\t2026-12-17 16:16:40\tfailed\tCode Frame error at 0x0008 !!\n";

// Guards against a line glued onto one a write cut short (board 44's time wrong, board 45's
// number gone) and against numbering that goes on from a cut line or gives a number twice: the
// next line starts on a line of its own, and the numbering goes on from the last whole line.
TEST(BoardRecord, ALineCutShortIsEndedAndTheNumberingGoesOnFromTheLastWholeLine) {
  struct Case {
    const char* record;  // what the file holds before the run
    std::string before;
    int lastWhole;
    std::string after;  // once kLine44 (or a 1st line) was added
  };
  const Case cases[] = {
      {"no record yet", "", 0, kLine44},
      {"whole lines", kLine43, 43, kLine43 + kLine44},
      {"whole lines ended CR LF (edited on Windows)", "43\t2026-12-17 16:15:02\tpassed\tok\r\n", 43,
       "43\t2026-12-17 16:15:02\tpassed\tok\r\n" + kLine44},
      {"a line cut in its time", kLine43 + "44\t2026-12-17 16:16:", 43,
       kLine43 + "44\t2026-12-17 16:16:\n" + kLine44},
      {"a line cut after its number", kLine43 + "44", 43, kLine43 + "44\n" + kLine44},
      // The cut line that an append ended: still not a whole line.
      {"a cut line ended by the next append", kLine43 + "44\t2026-12-17 16:16:\n", 43,
       kLine43 + "44\t2026-12-17 16:16:\n" + kLine44},
      {"a line cut before its result's tab", kLine43 + "44\t2026-12-17 16:16:40\tpassed\n", 43,
       kLine43 + "44\t2026-12-17 16:16:40\tpassed\n" + kLine44},
      {"nothing whole", "44\t2026-12-17 16:1", 0, "44\t2026-12-17 16:1\n" + kLine44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    support::TempDir dir;
    const auto record = dir / "picupload-boards.log";
    if (!c.before.empty()) dir.Write("picupload-boards.log", c.before);
    EXPECT_EQ(LastRecordedBoard(record), c.lastWhole);
    AppendBoardLogLine(record, kLine44);
    EXPECT_EQ(support::ReadText(record), c.after);
    EXPECT_EQ(LastRecordedBoard(record), 44);
  }
  // The last whole line is found behind a long cut one.
  support::TempDir dir;
  const auto record = dir.Write("picupload-boards.log", kLine43 + "44\t" + std::string(3000, 'x'));
  EXPECT_EQ(LastRecordedBoard(record), 43);
}

#ifndef _WIN32
// Write a third of what they are given, as a disk that fills up does.
ssize_t WriteAThird(int fd, const void* buffer, size_t count) {
  return RealSystemCalls().write(fd, buffer, count > 2 ? count / 3 : count);
}
int FailToTruncate(int, off_t) {
  errno = EIO;
  return -1;
}

// Guards against a line written in two parts (a second writer's line can land between them) or
// left cut without a word: each line is one write; one cut short is taken back and told as a
// full disk, and where it cannot be taken back, the next line starts on a line of its own.
TEST(BoardRecord, ALineThatCannotBeWrittenWholeIsTakenBackAndTold) {
  struct Case {
    const char* fault;
    SystemCalls calls;
    std::string after;  // the record after the failed append
  };
  SystemCalls cut = RealSystemCalls();
  cut.write = WriteAThird;
  SystemCalls cutForGood = cut;
  cutForGood.ftruncate = FailToTruncate;
  SystemCalls full = RealSystemCalls();
  full.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  const Case cases[] = {
      {"the disk full before the line", full, kLine43},
      {"the line cut short", cut, kLine43},
      {"the line cut short for good", cutForGood, kLine43 + kLine44.substr(0, kLine44.size() / 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    support::TempDir dir;
    const auto record = dir.Write("picupload-boards.log", kLine43);
    {
      const ScopedSystemCalls faulty(c.calls);
      EXPECT_THROW_MSG(AppendBoardLogLine(record, kLine44), Error,
                       "Unable to write the boards' record " + record.string() + ": Disk full");
    }
    EXPECT_EQ(support::ReadText(record), c.after);
    // The next run numbers on from board 43, on a line of its own.
    EXPECT_EQ(LastRecordedBoard(record), 43);
    AppendBoardLogLine(record, kLine44);
    EXPECT_EQ(support::ReadText(record), c.after + (c.after.ends_with('\n') ? "" : "\n") + kLine44);
  }
  // A signal before anything was written is no failure.
  support::TempDir dir;
  const auto record = dir.Write("picupload-boards.log", kLine43);
  {
    const support::InjectedFaults interrupted({.interruptEachCall = true});
    AppendBoardLogLine(record, kLine44);
  }
  EXPECT_EQ(support::ReadText(record), kLine43 + kLine44);
  // Another program that keeps the record locked is told after a second, not waited for.
  const UniqueFd holder(::open(record.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
  EXPECT_THROW_MSG(AppendBoardLogLine(record, kLine44), Error,
                   "Unable to write the boards' record " + record.string() +
                       ": another program has held it locked for over a second");
  EXPECT_EQ(support::ReadText(record), kLine43 + kLine44);
}
#endif

TEST(BoardRecord, NoLogMeansNoRecord) {
#ifdef _WIN32
  const std::filesystem::path nullDevice = "NUL";
#else
  const std::filesystem::path nullDevice = "/dev/null";
#endif
  // Not a picupload-boards.log made in the device folder.
  EXPECT_EQ(BoardsRecordPath(nullDevice), nullDevice);
  AppendBoardLogLine(BoardsRecordPath(nullDevice), "1\tpassed\n");
}

// A port whose writes fail as an unplugged adapter's do.
class UnpluggedPort final : public link::SerialPort {
 public:
  void Flush() override { ++flushes; }
  std::size_t DiscardInput() override { return 0; }
  void Write(std::span<const std::uint8_t>) override {
    throw link::PortError("Unable to write to /dev/ttyUSB0: I/O error");
  }
  std::size_t Read(std::span<std::uint8_t>) override { return 0; }
  void Close() override { ++closes; }
  int flushes = 0, closes = 0;
};

// Guards against a board's end closing the port the next board needs, and against a failed
// line going unnoticed between boards.
TEST(KeptPort, ClosingKeepsThePortOpenAndAFailureIsRemembered) {
  UnpluggedPort port;
  bool failed = false;
  {
    link::KeptPort kept(port, failed);
    kept.Flush();
    kept.Close();
    EXPECT_EQ(port.flushes, 1);
    EXPECT_EQ(port.closes, 0);
    EXPECT_FALSE(failed);
    const std::uint8_t poll = 0xC1;
    EXPECT_THROW(kept.Write({&poll, 1}), link::PortError);
  }
  EXPECT_TRUE(failed);
}

// Board after board polls without a limit: a board that never answers (one connected while the
// last was being removed, whose bootloader took the polls for frame data) must not be waited for
// in silence. The note comes once, and every call still reaches the display.
TEST(StillWaiting, ANoteAtTheHundredthUnansweredPollAndEveryCallPassedOn) {
  struct Shown final : link::UploadObserver {
    int attempts = 0;
    std::vector<std::pair<int, std::string>> notes;  // after which attempt, what
    bool finished = false;
    void Attempt(int, int) override { ++attempts; }
    void Detected() override {}
    void FrameAcknowledged(std::size_t, std::size_t, std::uint16_t, int) override {}
    void Note(const std::string& text) override { notes.emplace_back(attempts, text); }
    void Finished(const link::Outcome&) override { finished = true; }
  };
  for (const bool afterAnotherBoard : {false, true}) {
    SCOPED_TRACE(afterAnotherBoard ? "a later board" : "the first board");
    Shown shown;
    StillWaitingNote noted(shown, afterAnotherBoard);
    for (int attempt = 1; attempt <= 250; ++attempt) noted.Attempt(attempt, 0);
    noted.Note("No reset pulse");
    noted.Finished(link::Outcome{});
    EXPECT_EQ(shown.attempts, 250);
    ASSERT_EQ(shown.notes.size(), 2u);
    // After the read of the poll that follows: the hundredth may have been answered.
    EXPECT_EQ(shown.notes[0].first, kStillWaitingPolls + 1);
    EXPECT_EQ(shown.notes[0].second, StillWaitingText(afterAnotherBoard));
    EXPECT_EQ(shown.notes[1].second, "No reset pulse");
    EXPECT_TRUE(shown.finished);
  }
  EXPECT_EQ(StillWaitingText(false),
            "no bootloader has answered 100 polls; reset the board or switch it off and on, and "
            "check its cable and power");
  EXPECT_EQ(StillWaitingText(true).find(StillWaitingText(false)), 0u);
  EXPECT_NE(StillWaitingText(true).find("connected within a second of removing the last one"),
            std::string::npos);
}

}  // namespace
}  // namespace picupload::cli
