#include "link/programming_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "common/error.h"
#include "common/unique_handle.h"
#include "link/tcp_connection.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"
#ifndef _WIN32
#include "tests/support/system_call_faults.h"
#endif

namespace picupload::link {
namespace {

using picupload::support::BorrowedPort;
using picupload::support::ReadText;
using picupload::support::ScriptedChip;
using picupload::support::ScriptedPort;
using picupload::support::TempDir;
using picupload::support::VirtualClock;

using picupload::support::kCanceledBox;
using picupload::support::kSuccessBox;
using picupload::support::RecordingHost;

CodeTable Table(std::initializer_list<std::array<int, 2>> runs) {
  CodeTable table;
  for (const auto& [address, count] : runs)
    for (int k = 0; k < count; ++k)
      table.push_back({static_cast<std::uint16_t>(address + k), 0x3F,
                       static_cast<std::uint8_t>(0xF0 + k), k == 0, k == 0 ? count : 0});
  return table;
}

// One upload over a scripted chip. The worker is created on first use, so a test can change
// the log path or the port first.
struct Upload {
  explicit Upload(ScriptedChip chip = {}, CodeTable uploaded = Table({{0, 2}, {0x10, 2}}),
                  bool protectBootloader = true, bool bluetooth = false)
      : table(std::move(uploaded)),
        chip_(std::move(chip)),
        protectBootloader_(protectBootloader),
        bluetooth_(bluetooth) {
    logPath = dir / "test.log";
    openPort = [this](int port, bool bt) -> std::unique_ptr<SerialPort> {
      openedPort = port;
      if (failOpen)
        throw PortOpenError("/dev/ttyS99",
                            std::make_error_code(std::errc::no_such_file_or_directory));
      port_ = std::make_unique<ScriptedPort>(chip_, clock, bt);
      if (prepare) prepare(*port_);
      return std::make_unique<BorrowedPort>(*port_);
    };
  }
  ProgrammingWorker& Worker() {
    if (!worker_)
      worker_ = ProgrammingWorker::Create({.protectBootloader = protectBootloader_,
                                           .port = 3,
                                           .bluetooth = bluetooth_,
                                           .mergedFrameWords = mergedFrameWords},
                                          table, {host, clock, openPort, logPath, hexPath});
    return *worker_;
  }
  // In virtual time an upload takes no time at all; this bound only catches a hang.
  Upload& Go() {
    host.RunToEnd(Worker(), std::chrono::seconds(20));
    return *this;
  }
  std::string Box() const {
    for (const auto& e : host.events)
      if (e.rfind("box ", 0) == 0) return e.substr(4);
    return "(no box)";
  }
  std::string Log() const { return ReadText(logPath); }
  std::size_t mergedFrameWords = 0;  // 0: one frame per record
  ScriptedPort& Port() const { return *port_; }
  bool PortOpened() const { return port_ != nullptr; }

  TempDir dir;
  std::filesystem::path logPath;
  std::filesystem::path hexPath;
  RecordingHost host;
  VirtualClock clock;
  bool failOpen = false;
  int openedPort = 0;
  PortOpener openPort;
  CodeTable table;  // what the worker, once created, uploads
  // Called with the scripted port once it is opened.
  std::function<void(ScriptedPort&)> prepare;

 private:
  ScriptedChip chip_;
  bool protectBootloader_, bluetooth_;
  std::unique_ptr<ScriptedPort> port_;
  std::unique_ptr<ProgrammingWorker> worker_;
};

#ifndef _WIN32
// Lowers the largest file this process may write, so that a log fills up where a test wants.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{bytes, saved_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};
#endif

const std::string kFrame0 = " $00 $00 $04 $F0 $3F $F1 $3F $9D";
const std::string kFrame1 = " $00 $10 $04 $F0 $3F $F1 $3F $8D";

TEST(Worker, UploadsEveryRunAndLogsEachFrameThenOk) {
  Upload run;
  run.Go();
  EXPECT_EQ(run.Box(), kSuccessBox);
  EXPECT_EQ(run.openedPort, 3);
  EXPECT_EQ(run.Port().opening, (std::vector<std::uint8_t>{0x1D, 0x02, 0x1C, 0x3B}));
  EXPECT_EQ(run.Port().flushes, 1);
  EXPECT_EQ(run.Port().frames.size(), 2u);
  EXPECT_TRUE(run.Port().closed);
  EXPECT_EQ(run.Log(), kFrame0 + "\r\nOK\r\n" + kFrame1 + "\r\nOK\r\n");
  EXPECT_EQ(run.host.attempts, std::vector<std::string>{"1/100"});
  EXPECT_EQ(run.host.progress, (std::vector<int>{25, 75}));
  // What the success says it wrote is what the chip acknowledged: two frames of two words.
  EXPECT_EQ(run.Worker().FinalOutcome().framesAcknowledged, 2u);
  EXPECT_EQ(run.Worker().FinalOutcome().wordsAcknowledged, 4u);
  EXPECT_GT(run.Worker().FinalOutcome().took.count(), 0);
  // The end notification only after the outcome box.
  EXPECT_THAT(run.host.events,
              testing::ElementsAre("status Ok, Bootloader detected !",
                                   "box Programmation complete and successful, please do OFF/ON "
                                   "cycle !!",
                                   "end"));
}

TEST(Worker, SilentPortGivesUpAfterAHundredPolls) {
  for (const bool bluetooth : {false, true}) {
    Upload run({.answerOn = 0}, Table({{0, 2}}), true, bluetooth);
    run.Go();
    EXPECT_EQ(run.Box(), "Boot loader not ready ?!");
    ASSERT_EQ(run.host.attempts.size(), 100u);
    EXPECT_EQ(run.host.attempts.front(), "1/100");
    EXPECT_EQ(run.host.attempts.back(), "100/100");
    EXPECT_EQ(run.clock.now, std::chrono::milliseconds(bluetooth ? 30000 : 20000));
    EXPECT_TRUE(std::filesystem::exists(run.logPath));
    EXPECT_EQ(run.Log(), "");
    EXPECT_TRUE(run.Port().closed);
    EXPECT_EQ(run.host.events.back(), "end");
  }
}

// After the answer the worker waits for three silent reads before the first frame.
constexpr std::chrono::milliseconds kQuietWait{300};

TEST(Worker, DetectionCases) {
  Upload third({.answerOn = 3});
  third.Go();
  EXPECT_EQ(third.host.attempts.back(), "3/100");
  EXPECT_EQ(third.host.attempts.size(), 3u);
  EXPECT_EQ(third.host.events.front(), "status Ok, Bootloader detected !");

  // "1" then something other than "K" never counts.
  Upload wrong({.answerOn = 1, .pollReply = "1N"}, Table({{0, 1}}));
  wrong.Go();
  EXPECT_EQ(wrong.Box(), "Boot loader not ready ?!");

  // The answer behind text the chip's program wrote before the reset, split over two reads
  // ("x1" then "K"), is still the answer; the upload then succeeds.
  Upload behindText({.pollReply = "boot...x1K"});
  behindText.Go();
  EXPECT_EQ(behindText.Box(), kSuccessBox);
  EXPECT_EQ(behindText.host.attempts, std::vector<std::string>{"1/100"});
}

TEST(Worker, StaleBytesNeverAcknowledgeAFrame) {
  struct Case {
    const char* name;
    std::string pollReply;
    std::string firstAck;  // what the chip answers the first frame
    std::string box;
  };
  const Case cases[] = {
      // A second "K" after the answer, then a refused frame: the stray K is not its "K".
      {"stray K then a NAK", "1KK", "N", "Code Frame error at 0x0000 !!"},
      // A duplicate answer is dropped before the first frame; the frame's own "K" counts.
      {"duplicate answer", "1K1K", "K", kSuccessBox},
      // Anything but "K" fails at once, even when a "K" follows it.
      {"NAK then K", "1K", "NK", "Code Frame error at 0x0000 !!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload run({.pollReply = c.pollReply, .ack = [&c](int frame, int read) {
                  if (read != 1) return std::string();
                  return frame == 1 ? c.firstAck : std::string("K");
                }});
    run.Go();
    EXPECT_EQ(run.Box(), c.box);
    if (c.box != kSuccessBox) {
      EXPECT_EQ(run.Port().frames.size(), 1u);  // nothing after a refused frame
      EXPECT_EQ(run.Log(), kFrame0 + "\r\n");
    }
  }
}

TEST(Worker, AByteMoreThanTheAnswerFailsTheFrameItFollows) {
  struct Case {
    const char* name;
    int frame;             // the frame whose answer brings more
    std::string answer;    // what the chip sends at the first read after that frame
    std::string lateByte;  // and at the second read
    std::string box;
    std::size_t framesSent;
    std::string log;
  };
  const Case cases[] = {
      // The second frame never goes: the first one's "K" may have been noise, its real answer
      // still to come.
      {"repeated answer to the first frame", 1, "KK", "", "Code Frame error at 0x0000 !!", 1,
       kFrame0 + "\r\n"},
      {"noise after the first frame's answer", 1, "K\x7F", "", "Code Frame error at 0x0000 !!", 1,
       kFrame0 + "\r\n"},
      // After the last frame the line must stay quiet: its real "N" would come now.
      {"an N after the last frame's K", 2, "KN", "", "Code Frame error at 0x0010 !!", 2,
       kFrame0 + "\r\nOK\r\n" + kFrame1 + "\r\n"},
      {"a late byte after the last frame's K", 2, "K", "N", "Code Frame error at 0x0010 !!", 2,
       kFrame0 + "\r\nOK\r\n" + kFrame1 + "\r\n"},
      {"one answer each", 2, "K", "", kSuccessBox, 2,
       kFrame0 + "\r\nOK\r\n" + kFrame1 + "\r\nOK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload run({.ack = [&c](int frame, int read) {
      if (frame != c.frame) return std::string(read == 1 ? "K" : "");
      return read == 1 ? c.answer : read == 2 ? c.lateByte : std::string();
    }});
    run.Go();
    EXPECT_EQ(run.Box(), c.box);
    EXPECT_EQ(run.Port().frames.size(), c.framesSent);
    EXPECT_EQ(run.Log(), c.log);
    if (c.box != kSuccessBox) {
      EXPECT_THAT(run.Worker().FinalOutcome().detail,
                  testing::StartsWith("1 byte more than one answer"));
    }
  }
}

// A bootloader with a smaller buffer refuses merged frames: "arrived damaged, upload again"
// would only repeat the failure, so the detail says to merge less, or not at all. A frame no
// longer than the file's records keeps the usual words.
TEST(Worker, ARefusedMergedFrameSaysToTryASmallerFrameSize) {
  ScriptedChip refusing;
  refusing.ack = [](int, int read) { return read == 1 ? std::string("N") : std::string(); };
  struct Case {
    std::size_t merged;
    const char* detail;
  };
  const Case cases[] = {
      {16,
       "the chip answered \"N\" instead of \"K\", refusing this frame of 16 merged words, longer "
       "than any record of the file: the bootloader may take only smaller frames, or the frame "
       "asks for a write it will not make; the chip is partly programmed; upload again with a "
       "smaller frame size (--frame-words, FrameWords=) or none, which also tells the two apart"},
      {0,
       "the chip answered \"N\" instead of \"K\", refusing this frame (it arrived damaged, or asks "
       "for a write the bootloader will not make); the chip is partly programmed; upload again"},
  };
  for (const Case& c : cases) {
    Upload run(refusing, Table({{0, 8}, {8, 8}}));
    run.mergedFrameWords = c.merged;
    run.Go();
    EXPECT_EQ(run.Box(), "Code Frame error at 0x0000 !!") << c.merged;
    EXPECT_EQ(run.Worker().FinalOutcome().detail, c.detail) << c.merged;
  }
}

TEST(Worker, AcknowledgementRetries) {
  // "N" fails at once: no wait, the frame never sent again.
  Upload naks({.ack = [](int, int) { return std::string("N"); }});
  naks.Go();
  EXPECT_EQ(naks.Box(), "Code Frame error at 0x0000 !!");
  EXPECT_EQ(naks.Port().frames.size(), 1u);
  EXPECT_EQ(naks.clock.now, std::chrono::milliseconds(100) + kQuietWait);
  EXPECT_EQ(naks.Log(), kFrame0 + "\r\n");  // the unacknowledged frame's line ends the log
  // A refusal and a silence have different causes: the detail says which it was.
  EXPECT_THAT(naks.Worker().FinalOutcome().detail,
              testing::StartsWith("the chip answered \"N\" instead of \"K\", refusing this frame"));
  Upload garbled({.ack = [](int, int) { return std::string("\x07"); }});
  garbled.Go();
  EXPECT_THAT(garbled.Worker().FinalOutcome().detail,
              testing::StartsWith("the chip answered 0x07 instead of \"K\""));

  // The second frame is silent: the error names its first word, after 11 timeouts (and the
  // one read timeout for which the first frame's answer is confirmed).
  Upload silent({.ack = [](int frame, int read) {
    return frame == 1 && read == 1 ? std::string("K") : std::string();
  }});
  silent.Go();
  EXPECT_EQ(silent.Box(), "Code Frame error at 0x0010 !!");
  EXPECT_EQ(silent.clock.now,
            std::chrono::milliseconds(100 + 100 + 11 * 100 + 10 * 200) + kQuietWait);
  EXPECT_EQ(silent.Worker().FinalOutcome().detail,
            "the chip did not answer this frame; the chip is partly programmed; upload again");

  // An acknowledgement at the eleventh read is still accepted.
  Upload late({.ack = [](int, int read) { return read == 11 ? std::string("K") : std::string(); }});
  late.Go();
  EXPECT_EQ(late.Box(), kSuccessBox);
}

TEST(Worker, NothingToSendIsNotASuccessAndOpensNothing) {
  // An empty table, and a protected upload whose words all lie in the bootloader region.
  for (const auto& [table, protectBootloader] :
       {std::pair{CodeTable{}, false}, std::pair{Table({{0x1FA0, 4}}), true}}) {
    Upload run({}, table, protectBootloader);
    run.Go();
    EXPECT_EQ(run.Box(), "The image holds no program word to upload (0x0000 to 0x1FFF) !");
    EXPECT_FALSE(run.PortOpened());
    EXPECT_FALSE(std::filesystem::exists(run.logPath));
  }
}

TEST(Worker, BootloaderRegionIsLeftOutOnlyWithTheProtection) {
  const CodeTable table = Table({{0x1F9E, 4}, {0x1FA2, 2}});
  Upload kept({}, table, true);
  kept.Go();
  ASSERT_EQ(kept.Port().frames.size(), 1u);
  EXPECT_EQ(kept.Port().frames[0].size(), 8u);  // 0x1F9E and 0x1F9F only
  EXPECT_EQ(kept.host.progress,
            std::vector<int>{50});  // its last index is 3 of 6, trimmed words included

  Upload sent({}, table, false);
  sent.Go();
  ASSERT_EQ(sent.Port().frames.size(), 2u);
  EXPECT_EQ(sent.Port().frames[0].size(), 12u);
  EXPECT_EQ(sent.Port().frames[1][0], 0x1F);
  EXPECT_EQ(sent.Port().frames[1][1], 0xA2);
}

TEST(Worker, ProgressRoundsHalfToEven) {
  // 8 one-word runs: last indices 0..7 of 8 give 0, 12.5, 25, 37.5, 50, 62.5, 75, 87.5.
  Upload run({}, Table({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));
  run.Go();
  EXPECT_EQ(run.host.progress, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88}));
}

TEST(Worker, LogFailures) {
  // Not created: the port is never opened.
  Upload missing;
  missing.logPath = missing.dir / "no-such-dir" / "test.log";
  missing.Go();
#ifdef _WIN32
  EXPECT_EQ(missing.Box(), "The specified path is invalid");  // Windows: path not found, 3
#else
  EXPECT_EQ(missing.Box(), "The specified file was not found");
#endif
  EXPECT_FALSE(missing.PortOpened());
#ifndef _WIN32

  // The disk fills after the first frame's line: the second frame, whose line failed, is not
  // sent, and the detail says what that means for the chip.
  Upload full;
  {
    FileSizeLimit limit(40);  // the first line (34 bytes) fits, "OK" and the second do not
    full.Go();
  }
  EXPECT_EQ(full.Box(), "Disk full");
  EXPECT_EQ(full.Worker().FinalOutcome().detail,
            "while writing the upload log " + full.logPath.string() +
                ": the chip is partly programmed; upload again");
  ASSERT_TRUE(full.PortOpened());
  EXPECT_EQ(full.Port().frames.size(), 1u);
  EXPECT_TRUE(full.Port().closed);
#endif
}

// "No log" as each system spells it: the upload goes ahead and nothing is written.
TEST(Worker, TheNullDeviceServesAsALog) {
#ifdef _WIN32
  const char* names[] = {"NUL", "nul"};
#else
  const char* names[] = {"/dev/null"};
#endif
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Upload run;
    run.logPath = name;
    run.Go();
    EXPECT_EQ(run.Box(), kSuccessBox);
    EXPECT_EQ(run.Worker().FinalOutcome().detail, "");
  }
}

#ifndef _WIN32
TEST(Worker, LogPathsThatMustNotBeWrittenAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const TempDir&, const std::filesystem::path& hex)> log;
    std::string box;
    std::string why;
  };
  const Case cases[] = {
      {"the HEX file itself", [](const TempDir&, const auto& hex) { return hex; },
       "File access denied", "it is the HEX file being uploaded"},
      {"a hard link to the HEX file",
       [](const TempDir& dir, const auto& hex) {
         std::filesystem::create_hard_link(hex, dir / "linked.log");
         return dir / "linked.log";
       },
       "File access denied", "it is the HEX file being uploaded"},
      {"a symbolic link to the HEX file",
       [](const TempDir& dir, const auto& hex) {
         std::filesystem::create_symlink(hex, dir / "sym.log");
         return dir / "sym.log";
       },
       "File access denied", "it is the HEX file being uploaded"},
      {"a FIFO",
       [](const TempDir& dir, const auto&) {
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         return dir / "fifo";
       },
       "File access denied", "it is not a regular file"},
      {"a device", [](const TempDir&, const auto&) { return std::filesystem::path("/dev/zero"); },
       "File access denied", "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload run;
    const std::filesystem::path hex = run.dir.Write("image.hex", ":00000001FF\n");
    run.hexPath = hex;
    run.logPath = c.log(run.dir, hex);
    run.Go();
    EXPECT_EQ(run.Box(), c.box);
    EXPECT_EQ(run.Worker().FinalOutcome().detail, "while creating the upload log " +
                                                      run.logPath.string() + ": " + c.why +
                                                      "; nothing was sent");
    EXPECT_FALSE(run.PortOpened());
    EXPECT_EQ(ReadText(hex), ":00000001FF\n");
  }
}

TEST(Worker, ALogAnotherUploadHoldsIsLeftAsItWas) {
  Upload first;
  const std::filesystem::path log = first.dir.Write("test.log", " $00 $00\r\nOK\r\n");
  UniqueFd holder(::open(log.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
  Upload second;
  second.logPath = log;
  second.Go();
  EXPECT_EQ(second.Box(), "I/O error 32");
  EXPECT_FALSE(second.PortOpened());
  EXPECT_EQ(ReadText(log), " $00 $00\r\nOK\r\n");
}

TEST(Worker, LogCallsThatFailAtTheSystemsBoundary) {
  const std::string whole = kFrame0 + "\r\nOK\r\n" + kFrame1 + "\r\nOK\r\n";
  struct Case {
    const char* name;
    support::SystemCallFaults faults;
    std::string box;
    std::string detail;  // "%" stands for "the upload log <path>"
    std::size_t frames;  // sent
    std::string log;
  };
  const Case cases[] = {
      // An EINTR loop that gave up would fail the upload; one that dropped the call would leave
      // the log short.
      {"every call interrupted once, writes of 5 bytes",
       {.interruptEachCall = true, .maxBytesPerCall = 5},
       kSuccessBox,
       "",
       2,
       whole},
      // A write that takes nothing must not be retried for ever, nor taken as written; the
      // first frame's line goes before the frame, so the chip was not touched.
      {"a write that takes nothing",
       {.writeTakesNothing = true},
       "Disk full",
       "while writing %; nothing was written to the chip",
       0,
       ""},
      // The system may report a failed write only at close (NFS, quotas): the chip holds the
      // image, but the success must not be claimed over an incomplete log.
      {"the close after the last frame fails",
       {.closeError = ENOSPC},
       "Disk full",
       "while closing %: the chip acknowledged every frame, but the log is incomplete",
       2,
       whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload run;
    {
      support::InjectedFaults faults(c.faults);
      run.Go();
      if (c.faults.interruptEachCall) {
        for (const char* call : {"open", "flock", "ftruncate", "write"})
          EXPECT_EQ(faults.Interruptions().count(call), 1u) << call << " never interrupted";
      }
    }
    EXPECT_EQ(run.Box(), c.box);
    std::string detail = c.detail;
    if (const auto at = detail.find('%'); at != std::string::npos)
      detail.replace(at, 1, "the upload log " + run.logPath.string());
    EXPECT_EQ(run.Worker().FinalOutcome().detail, detail);
    ASSERT_TRUE(run.PortOpened());
    EXPECT_EQ(run.Port().frames.size(), c.frames);
    EXPECT_TRUE(run.Port().closed);
    EXPECT_EQ(run.Log(), c.log);
  }
}
#endif

TEST(Worker, MissingPortIsTheOutcomeAndLeavesTheLastLogAsItWas) {
  Upload fresh;
  fresh.failOpen = true;
  fresh.Go();
  EXPECT_EQ(fresh.Box(), "Unable to open COM PORT #/dev/ttyS99 !!");
  EXPECT_TRUE(std::filesystem::exists(fresh.logPath));
  EXPECT_EQ(fresh.Log(), "");

  // A refused upload must not empty the log of the one before.
  Upload again;
  again.dir.Write("test.log", kFrame0 + "\r\nOK\r\n");
  again.failOpen = true;
  again.Go();
  EXPECT_EQ(again.Box(), "Unable to open COM PORT #/dev/ttyS99 !!");
  EXPECT_EQ(again.Log(), kFrame0 + "\r\nOK\r\n");
}

// The outcome a front end decides by: its result, never its text; and what detection saw.
TEST(Worker, OutcomeTellsTheResultAndWhatDetectionSaw) {
  struct Case {
    const char* name;
    ScriptedChip chip;
    bool failOpen, cancelFirst;
    Result result;
    std::string message;
    bool detected;
    int attempts;
    std::size_t bytesWhilePolling;
    std::error_code osError;
  };
  const Case cases[] = {
      {"answered at the third poll",
       {.answerOn = 3},
       false,
       false,
       Result::kSucceeded,
       kSuccessBox,
       true,
       3,
       0,
       {}},
      {"text before the answer",
       {.pollReply = "boot...x1K"},
       false,
       false,
       Result::kSucceeded,
       kSuccessBox,
       true,
       1,
       8,
       {}},
      {"nothing answered",
       {.answerOn = 0},
       false,
       false,
       Result::kFailed,
       "Boot loader not ready ?!",
       false,
       100,
       0,
       {}},
      {"the port did not open",
       {},
       true,
       false,
       Result::kFailed,
       "Unable to open COM PORT #/dev/ttyS99 !!",
       false,
       0,
       0,
       std::make_error_code(std::errc::no_such_file_or_directory)},
      {"canceled before the first poll",
       {.answerOn = 0},
       false,
       true,
       Result::kCanceled,
       kCanceledBox,
       false,
       0,
       0,
       {}},
  };
  for (const Case& c : cases) {
    Upload run(c.chip);
    run.failOpen = c.failOpen;
    if (c.cancelFirst) run.Worker().RequestCancel();
    run.Go();
    const Outcome& outcome = run.host.outcome;
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    EXPECT_EQ(outcome.detected, c.detected) << c.name;
    EXPECT_EQ(outcome.detection.polls, c.attempts) << c.name;
    EXPECT_EQ(outcome.detection.bytesReceived, c.bytesWhilePolling) << c.name;
    EXPECT_EQ(outcome.osError, c.osError) << c.name;
    // The worker keeps the outcome it reported.
    EXPECT_EQ(run.Worker().FinalOutcome().message, outcome.message) << c.name;
  }
}

TEST(Worker, CancellationStopsWhereTheRequestIsSeen) {
  // Before detection: no poll at all.
  Upload before({.answerOn = 0});
  before.Worker().RequestCancel();
  before.Go();
  EXPECT_EQ(before.Box(), kCanceledBox);
  EXPECT_EQ(before.Port().polls, 0);
  EXPECT_TRUE(before.Port().closed);

  // During detection, at the fifth attempt.
  Upload during({.answerOn = 0});
  during.host.onAttempt = [&](int n) {
    if (n == 5) during.Worker().RequestCancel();
  };
  during.Go();
  EXPECT_EQ(during.Box(), kCanceledBox);
  EXPECT_EQ(during.Port().polls, 5);

  // Between frames: the first is acknowledged and logged, the second never sent.
  Upload between;
  between.host.onProgress = [&] { between.Worker().RequestCancel(); };
  between.Go();
  EXPECT_EQ(between.Box(), kCanceledBox);
  EXPECT_EQ(between.Port().frames.size(), 1u);
  EXPECT_EQ(between.Log(), kFrame0 + "\r\nOK\r\n");

  // While waiting for an acknowledgement: an answer within the read in progress is still taken
  // and logged, so the log tells what the chip holds; one that has not come by then is not
  // waited for, and the outcome says the chip is partly programmed. The next frame never goes.
  struct WaitCase {
    const char* name;
    int answerRead;  // the read after the frame that gets the "K"
    std::string log;
    std::string detail;
    int reads;  // the reads the wait took in all
  };
  const WaitCase waits[] = {
      // The answer is confirmed (one read timeout of silence) before its "OK" is logged.
      {"answered in that read", 3, kFrame0 + "\r\nOK\r\n",
       "the chip is partly programmed; upload again", 4},
      {"answer later", 5, kFrame0 + "\r\n", "the chip is partly programmed; upload again", 3},
  };
  for (const WaitCase& c : waits) {
    SCOPED_TRACE(c.name);
    Upload* self = nullptr;
    int reads = 0;
    Upload waiting({.ack = [&self, &reads, &c](int, int read) {
      reads = read;
      if (read == 3) self->Worker().RequestCancel();
      return read == c.answerRead ? std::string("K") : std::string();
    }});
    self = &waiting;
    waiting.Go();
    EXPECT_EQ(waiting.Box(), kCanceledBox);
    EXPECT_EQ(waiting.host.outcome.detail, c.detail);
    EXPECT_TRUE(waiting.host.outcome.partlyProgrammed);
    EXPECT_EQ(waiting.Port().frames.size(), 1u);
    EXPECT_EQ(waiting.Log(), c.log);
    EXPECT_EQ(reads, c.reads);
  }
}

PortError Unplugged() {
  return PortError("Unable to read from /dev/ttyUSB0: Input/output error",
                   std::make_error_code(std::errc::io_error));
}

// A port that fails the way an unplugged adapter, or a server on another machine that went
// away, does: every operation throws `failure` from the `failAt`-th read on (1-based, polls'
// reads included). `reads` counts every read asked for.
class VanishingPort final : public SerialPort {
 public:
  VanishingPort(SerialPort& port, int failAt, int& reads, PortKind kind = PortKind::kLocalDevice,
                PortError failure = Unplugged())
      : port_(port), failAt_(failAt), reads_(reads), kind_(kind), failure_(std::move(failure)) {}
  PortKind Kind() const noexcept override { return kind_; }
  void Flush() override { Check(); }
  std::size_t DiscardInput() override {
    Check();
    return port_.DiscardInput();
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    Check();
    port_.Write(bytes);
  }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (++reads_ == failAt_) gone_ = true;
    Check();
    return port_.Read(buffer);
  }
  void Close() override { port_.Close(); }

 private:
  void Check() const {
    if (gone_) throw failure_;
  }
  SerialPort& port_;
  int failAt_;
  int& reads_;
  PortKind kind_;
  PortError failure_;
  bool gone_ = false;
};

// A device that goes away is named as such at once, not waited out as a silent chip: the exact
// failure text, then what happened to the chip, with the system's code, and what to do about it
// in the words for where the port is: an adapter is plugged in again, a server and the network
// to it are checked. The port's kind decides, not its message; no retry is spent.
TEST(Worker, AVanishedDeviceEndsAtOnceAndIsNamed) {
  const PortError unplugged = Unplugged();
  const PortError serverClosed("rfc2217://bench-pi:3001: the server closed the connection",
                               make_error_code(NetworkFailure::kServerClosed));
  const PortError reset("Unable to read from rfc2217://bench-pi:3001: Connection reset by peer",
                        std::make_error_code(std::errc::connection_reset));
  const std::string local = "plug the adapter in again (or check its cable), then upload again";
  const std::string server =
      "check that the server still runs on its machine and that the board's adapter is plugged "
      "in there, then upload again";
  const std::string network =
      "check the network between this machine and the server, and that the server still runs, "
      "then upload again";
  struct Case {
    const char* name;
    ScriptedChip chip;
    int failAt;
    PortKind kind;
    const PortError& failure;
    std::string message;
    std::string detail;
  };
  const Case cases[] = {
      {"an adapter, during detection",
       {.answerOn = 0},
       4,
       PortKind::kLocalDevice,
       unplugged,
       "Boot loader not ready ?!",
       "the device disappeared or failed (Unable to read from /dev/ttyUSB0: Input/output "
       "error); nothing was written to the chip; " +
           local},
      // The answer's read, the quiet line after it (3 reads), then the first frame's answer.
      {"an adapter, during frames",
       {},
       5,
       PortKind::kLocalDevice,
       unplugged,
       "Code Frame error at 0x0000 !!",
       "the device disappeared or failed (Unable to read from /dev/ttyUSB0: Input/output "
       "error); the chip is partly programmed; " +
           local},
      {"a server that closed, during detection",
       {.answerOn = 0},
       4,
       PortKind::kNetwork,
       serverClosed,
       "Boot loader not ready ?!",
       "the connection to the port's server was lost (rfc2217://bench-pi:3001: the server "
       "closed the connection); nothing was written to the chip; " +
           server},
      {"a server that closed, during frames",
       {},
       5,
       PortKind::kNetwork,
       serverClosed,
       "Code Frame error at 0x0000 !!",
       "the connection to the port's server was lost (rfc2217://bench-pi:3001: the server "
       "closed the connection); the chip is partly programmed; " +
           server},
      {"a network that failed, during frames",
       {},
       5,
       PortKind::kNetwork,
       reset,
       "Code Frame error at 0x0000 !!",
       "the connection to the port's server was lost (Unable to read from "
       "rfc2217://bench-pi:3001: Connection reset by peer); the chip is partly programmed; " +
           network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload run(c.chip);
    std::unique_ptr<ScriptedPort> scripted;
    int reads = 0;
    run.openPort = [&](int, bool bt) -> std::unique_ptr<SerialPort> {
      scripted = std::make_unique<ScriptedPort>(c.chip, run.clock, bt);
      return std::make_unique<VanishingPort>(*scripted, c.failAt, reads, c.kind, c.failure);
    };
    run.Go();
    const Outcome& outcome = run.host.outcome;
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(outcome.deviceLost);
    EXPECT_EQ(outcome.partlyProgrammed, c.failAt == 5);
    EXPECT_EQ(outcome.osError, c.failure.Code());
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(reads, c.failAt) << "a read after the device was gone";
  }
}

// What detection saw is kept for its diagnosis: the bytes that were not the answer (the first
// of them), an echo of what was sent told from other text, and the reset line.
TEST(Worker, DetectionFactsTellAnEchoFromText) {
  struct Case {
    const char* name;
    ScriptedChip chip;
    bool echo;
    std::uint64_t bytes;
    std::string first;
  };
  const Case cases[] = {
      {"an echo of the polls", {.answerOn = 0, .pollReply = ""}, true, 0, ""},
      {"text", {.pollReply = "boot...x1K"}, false, 8, "boot...x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload run(c.chip);
    std::unique_ptr<ScriptedPort> scripted;
    if (c.echo) {
      // Every byte written comes back.
      class Echo final : public SerialPort {
       public:
        void Flush() override {}
        std::size_t DiscardInput() override {
          const std::size_t n = pending.size();
          pending.clear();
          return n;
        }
        void Write(std::span<const std::uint8_t> bytes) override {
          pending.insert(pending.end(), bytes.begin(), bytes.end());
        }
        std::size_t Read(std::span<std::uint8_t> buffer) override {
          const std::size_t n = std::min(buffer.size(), pending.size());
          std::copy_n(pending.begin(), n, buffer.begin());
          pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
          return n;
        }
        void Close() override {}
        std::vector<std::uint8_t> pending;
      };
      run.openPort = [](int, bool) -> std::unique_ptr<SerialPort> {
        return std::make_unique<Echo>();
      };
    }
    run.Go();
    const DetectionFacts& facts = run.host.outcome.detection;
    EXPECT_EQ(facts.echo, c.echo);
    if (c.echo) {
      EXPECT_EQ(facts.polls, kMaxDetectionAttempts);
      EXPECT_EQ(facts.bytesReceived, 4u + kMaxDetectionAttempts);
      ASSERT_EQ(facts.firstBytesReceived.size(), kKeptDetectionBytes);
      EXPECT_EQ(facts.firstBytesReceived[0], 0x1D);  // the opening frame came back first
      EXPECT_EQ(facts.firstBytesReceived[4], kDetectionPoll);
    } else {
      EXPECT_EQ(facts.bytesReceived, c.bytes);
      EXPECT_EQ(std::string(facts.firstBytesReceived.begin(), facts.firstBytesReceived.end()),
                c.first);
    }
    EXPECT_EQ(facts.reset, ResetLine::kNone);
  }
}

TEST(Worker, OutcomeTexts) {
  EXPECT_EQ(OutcomeMessage(Result::kSucceeded, ""),
            "Programmation complete and successful, please do OFF/ON cycle !!");
  EXPECT_EQ(OutcomeMessage(Result::kCanceled, ""), "Programmation has been canceled !");
  EXPECT_EQ(OutcomeMessage(Result::kFailed, "Boot loader not ready ?!"),
            "Boot loader not ready ?!");
  EXPECT_EQ(AttemptsText(1, 100), "1/100");
  EXPECT_EQ(UploadSummary(20, 5, std::chrono::milliseconds(700)),
            "20 words (0.2 % of 8096) in 5 frames, 0.7 s");
  EXPECT_EQ(UploadSummary(1, 1, std::chrono::milliseconds(40)),
            "1 word (0.0 % of 8096) in 1 frame, 0.0 s");
  EXPECT_EQ(UploadSummary(8096, 1012, std::chrono::milliseconds(19300)),
            "8096 words (100.0 % of 8096) in 1012 frames, 19.3 s");
}

using std::chrono::milliseconds;

// Detection takes only the bootloader's own answer: "1K" after a poll, then a quiet line. A
// program whose output holds "1K" keeps talking after it, and must never be taken for the
// bootloader (the upload would then fail as a frame error, though nothing was written).
TEST(Worker, AProgramsOutputHoldingOneKIsNotTheAnswer) {
  struct Case {
    const char* name;
    std::string talk;  // the chip's program, a byte every 3 ms (about 330 bytes a second)
    milliseconds talkUntil;
    int answerOn;  // the poll the bootloader answers, once the program has stopped
    std::string box;
    FailureKind failure;
  };
  const Case cases[] = {
      {"a temperature in kelvin", "T=21.1K\r\n", milliseconds::max(), 0, "Boot loader not ready ?!",
       FailureKind::kNoAnswer},
      {"free memory", "RAM_1K_free ", milliseconds::max(), 0, "Boot loader not ready ?!",
       FailureKind::kNoAnswer},
      // The board is reset while its program talks: the answer after the text is the
      // bootloader's, and the upload goes on.
      {"the program stops at a reset", "T=21.1K\r\n", milliseconds(250), 5, kSuccessBox,
       FailureKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload run({.answerOn = c.answerOn,
                .talkEvery = milliseconds(3),
                .talkText = c.talk,
                .talkUntil = c.talkUntil});
    run.Go();
    EXPECT_EQ(run.Box(), c.box);
    EXPECT_EQ(run.host.outcome.failure, c.failure);
    if (c.failure == FailureKind::kNoAnswer) {
      EXPECT_EQ(run.Port().frames.size(), 0u);
      EXPECT_FALSE(run.host.outcome.partlyProgrammed);
      EXPECT_EQ(run.host.attempts.size(), 100u);
      // The polls never stall on the talking line: each reply is read for a bounded time.
      EXPECT_LT(run.clock.now, std::chrono::seconds(60));
      EXPECT_GT(run.host.outcome.detection.bytesReceived, 0u);
    } else {
      EXPECT_EQ(run.host.attempts.size(), static_cast<std::size_t>(c.answerOn));
    }
  }
}

// A cancel is seen within a second wherever the worker waits on the line, in virtual time:
// while a slow, steady talker fills every poll's reply, and while the line is checked for
// quiet after the answer (a repeated "K" every 150 ms keeps it from falling quiet).
TEST(Worker, ACancelIsSeenWithinASecondOnABusyLine) {
  struct Case {
    const char* name;
    ScriptedChip chip;
    milliseconds cancelAt;
  };
  const Case cases[] = {
      {"detection on a slow talker",
       {.answerOn = 0, .talkEvery = milliseconds(3), .talkText = "ADC=512\r\n"},
       milliseconds(5000)},
      {"the quiet line after the answer",
       {.answerOn = 1,
        .talkEvery = milliseconds(150),
        .talkText = "K",
        .talkFrom = milliseconds(150)},
       milliseconds(150)},
  };
  for (const bool bluetooth : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bluetooth ? ", Bluetooth" : ", wired"));
      Upload run(c.chip, Table({{0, 2}}), true, bluetooth);
      run.prepare = [&run, &c](ScriptedPort& port) {
        port.onRead = [&run, &c] {
          if (run.clock.now >= c.cancelAt) run.Worker().RequestCancel();
        };
      };
      run.Go();
      EXPECT_EQ(run.Box(), kCanceledBox);
      EXPECT_EQ(run.Port().frames.size(), 0u);
      EXPECT_LT(run.clock.now - c.cancelAt, milliseconds(1000));
      // The talker's bytes never hold the polls back: a poll goes out at least every
      // 100 ms + three read timeouts (+ one read).
      if (c.chip.answerOn == 0) {
        EXPECT_GE(run.Port().polls,
                  c.cancelAt / (milliseconds(100) + 4 * TimeoutsFor(bluetooth).readConstant));
      }
    }
  }
}

// Answers matched to frames. The chip answers each frame 40 ms after it; one stray "K" comes
// 1 ms after a frame went and is read as that frame's answer, so every later answer belongs to
// the frame before it; the chip does not answer the last frame. Reporting success then would
// be false: the last frame's words may be missing. The early answer is confirmed before the
// next frame, and the chip's real answer arriving meanwhile shows the answers out of step.
TEST(Worker, AStrayKCannotShiftTheAnswersIntoAFalseSuccess) {
  struct Case {
    const char* name;
    int strayAfter;  // frame, 0: none
    bool lastAnswered;
    std::string box;
    FailureKind failure;
  };
  const Case cases[] = {
      {"stray after the first frame", 1, false, "Code Frame error at 0x0000 !!",
       FailureKind::kAnswersOutOfStep},
      {"stray after a middle frame", 2, false, "Code Frame error at 0x0010 !!",
       FailureKind::kAnswersOutOfStep},
      {"stray after the frame before the last", 3, false, "Code Frame error at 0x0020 !!",
       FailureKind::kAnswersOutOfStep},
      // The chip's answer to the last frame, the one the stray stood for, comes in the quiet.
      {"stray and every frame answered", 2, true, "Code Frame error at 0x0010 !!",
       FailureKind::kAnswersOutOfStep},
      // No stray: late answers are never refused.
      {"no stray", 0, true, kSuccessBox, FailureKind::kNone},
      {"no stray, last frame silent", 0, false, "Code Frame error at 0x0030 !!",
       FailureKind::kFrameNotAnswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload run({.pollReplyAfter = milliseconds(2),
                .timedAck =
                    [&c](int frame) {
                      std::vector<ScriptedChip::Arrival> arrivals;
                      if (frame == c.strayAfter) arrivals.push_back({milliseconds(1), "K"});
                      if (frame < 4 || c.lastAnswered) arrivals.push_back({milliseconds(40), "K"});
                      return arrivals;
                    }},
               Table({{0, 2}, {0x10, 2}, {0x20, 2}, {0x30, 2}}));
    run.Go();
    EXPECT_EQ(run.Box(), c.box);
    EXPECT_EQ(run.host.outcome.failure, c.failure);
    if (c.strayAfter != 0) {
      EXPECT_EQ(run.Port().frames.size(), static_cast<std::size_t>(c.strayAfter));
      EXPECT_THAT(run.host.outcome.detail,
                  testing::StartsWith("1 byte more than one answer came for this frame"));
    }
  }
  // What the check costs an upload whose answers come at a steady pace: one read timeout, for
  // the first frame.
  Upload steady({.timedAck =
                     [](int) {
                       return std::vector<ScriptedChip::Arrival>{{milliseconds(40), "K"}};
                     }},
                Table({{0, 2}, {0x10, 2}, {0x20, 2}, {0x30, 2}}));
  steady.Go();
  EXPECT_EQ(steady.Box(), kSuccessBox);
  EXPECT_EQ(steady.clock.now,
            milliseconds(100) + kQuietWait + 4 * milliseconds(40) + milliseconds(100) + kQuietWait);
}

// The adapter unplugged while the line is checked after the last acknowledged frame: the chip
// holds every frame, so the success stands and the port's failure is told with it.
TEST(Worker, AnUnplugAfterEveryFrameWasAcknowledgedLetsTheSuccessStand) {
  // The poll's read, the quiet after it (3 reads), frame 1's answer, its confirmation (1 read),
  // frame 2's answer: the 8th read is the check after the last frame.
  Upload run;
  std::unique_ptr<ScriptedPort> scripted;
  int reads = 0;
  run.openPort = [&](int, bool bt) -> std::unique_ptr<SerialPort> {
    scripted = std::make_unique<ScriptedPort>(ScriptedChip{}, run.clock, bt);
    return std::make_unique<VanishingPort>(*scripted, 8, reads);
  };
  run.Go();
  const Outcome& outcome = run.host.outcome;
  EXPECT_EQ(outcome.message, kSuccessBox);
  EXPECT_EQ(outcome.failure, FailureKind::kNone);
  EXPECT_EQ(outcome.detail,
            "the port failed after the last frame was acknowledged (Unable to read from "
            "/dev/ttyUSB0: Input/output error); the chip acknowledged every frame");
  EXPECT_EQ(scripted->frames.size(), 2u);
  EXPECT_EQ(run.Log(), kFrame0 + "\r\nOK\r\n" + kFrame1 + "\r\nOK\r\n");
}

// Every way an upload ends has its kind, for a front end or a script to decide on.
TEST(Worker, EveryOutcomeHasItsFailureKind) {
  struct Case {
    const char* name;
    ScriptedChip chip;
    std::function<void(Upload&)> setUp;
    FailureKind failure;
    std::string_view reason;
  };
  const auto failingAt = [](int read) {
    return [read](Upload& run) {
      auto scripted = std::make_shared<std::unique_ptr<ScriptedPort>>();
      auto reads = std::make_shared<int>(0);
      run.openPort = [&run, scripted, reads, read](int, bool bt) -> std::unique_ptr<SerialPort> {
        *scripted = std::make_unique<ScriptedPort>(ScriptedChip{.answerOn = 0}, run.clock, bt);
        return std::make_unique<VanishingPort>(**scripted, read, *reads);
      };
    };
  };
  const Case cases[] = {
      {"success", {}, {}, FailureKind::kNone, ""},
      {"nothing to send",
       {},
       [](Upload& run) { run.table = CodeTable{}; },
       FailureKind::kNothingToSend,
       "nothing-to-send"},
#ifndef _WIN32
      {"a log that may not be written",
       {},
       [](Upload& run) { run.logPath = "/dev/zero"; },
       FailureKind::kLogRefused,
       "log-refused"},
#endif
      {"a log that cannot be created",
       {},
       [](Upload& run) { run.logPath = run.dir / "no-such-dir" / "test.log"; },
       FailureKind::kLogIo,
       "log-io"},
      {"a port that does not open",
       {},
       [](Upload& run) { run.failOpen = true; },
       FailureKind::kPortNotOpened,
       "port-not-opened"},
      {"no answer", {.answerOn = 0}, {}, FailureKind::kNoAnswer, "no-answer"},
      {"the device lost", {}, failingAt(3), FailureKind::kDeviceLost, "device-lost"},
      {"a refused frame",
       {.ack = [](int, int) { return std::string("N"); }},
       {},
       FailureKind::kFrameRefused,
       "frame-refused"},
      {"a frame not answered",
       {.ack = [](int, int) { return std::string(); }},
       {},
       FailureKind::kFrameNotAnswered,
       "frame-not-answered"},
      {"answers out of step",
       {.ack = [](int, int read) { return std::string(read == 1 ? "KK" : ""); }},
       {},
       FailureKind::kAnswersOutOfStep,
       "answers-out-of-step"},
      {"canceled",
       {.answerOn = 0},
       [](Upload& run) { run.Worker().RequestCancel(); },
       FailureKind::kCanceled,
       "canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload run(c.chip);
    if (c.setUp) c.setUp(run);
    run.Go();
    EXPECT_EQ(run.host.outcome.failure, c.failure);
    EXPECT_EQ(ReasonName(run.host.outcome.failure), c.reason);
    EXPECT_EQ(run.host.outcome.Succeeded(), c.failure == FailureKind::kNone);
  }
  EXPECT_EQ(ReasonName(FailureKind::kRejectedFile), "rejected-file");
  EXPECT_EQ(ReasonName(FailureKind::kUnexpected), "unexpected");
}

}  // namespace
}  // namespace picupload::link
