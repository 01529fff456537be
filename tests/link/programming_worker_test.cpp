#include "link/programming_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/error.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_port.h"
#include "tests/support/temp_dir.h"

namespace picupload::link {
namespace {

using picupload::support::BorrowedPort;
using picupload::support::ReadText;
using picupload::support::ScriptedChip;
using picupload::support::ScriptedPort;
using picupload::support::TempDir;
using picupload::support::VirtualClock;

using picupload::support::RecordingHost;

TTCodeStruc Table(std::initializer_list<std::array<int, 2>> runs) {
  TTCodeStruc table;
  for (const auto& [address, count] : runs)
    for (int k = 0; k < count; ++k)
      table.push_back({static_cast<std::uint16_t>(address + k), 0x3F,
                       static_cast<std::uint8_t>(0xF0 + k), k == 0, k == 0 ? count : 0});
  return table;
}

// One upload over a scripted chip. The worker is created on first use, so a test can change
// the log path or the port first.
struct Upload {
  explicit Upload(ScriptedChip chip = {}, TTCodeStruc table = Table({{0, 2}, {0x10, 2}}),
                  bool keepBootloader = true, bool bluetooth = false)
      : chip_(std::move(chip)),
        table_(std::move(table)),
        keepBootloader_(keepBootloader),
        bluetooth_(bluetooth) {
    logPath = dir / "test.log";
    openPort = [this](int port, bool bt) -> std::unique_ptr<SerialPort> {
      openedPort = port;
      if (failOpen) throw PortOpenError("/dev/ttyS99", 2);
      port_ = std::make_unique<ScriptedPort>(chip_, clock, bt);
      return std::make_unique<BorrowedPort>(*port_);
    };
  }
  TComProgrammeThread& Worker() {
    if (!worker_)
      worker_ = TComProgrammeThread::Create(keepBootloader_, 3, bluetooth_, table_, &host,
                                            {host, clock, openPort, logPath});
    return *worker_;
  }
  Upload& Go() {
    Worker().Start();
    Worker().WaitFor();
    return *this;
  }
  std::string Box() const {
    for (const auto& e : host.events)
      if (e.rfind("box ", 0) == 0) return e.substr(4);
    return "(no box)";
  }
  std::string Log() const { return ReadText(logPath); }
  ScriptedPort& Port() const { return *port_; }
  bool PortOpened() const { return port_ != nullptr; }

  TempDir dir;
  std::filesystem::path logPath;
  RecordingHost host;
  VirtualClock clock;
  bool failOpen = false;
  int openedPort = 0;
  PortOpener openPort;

 private:
  ScriptedChip chip_;
  TTCodeStruc table_;
  bool keepBootloader_, bluetooth_;
  std::unique_ptr<ScriptedPort> port_;
  std::unique_ptr<TComProgrammeThread> worker_;
};

const std::string kFrame0 = " $00 $00 $04 $F0 $3F $F1 $3F $9D";
const std::string kFrame1 = " $00 $10 $04 $F0 $3F $F1 $3F $8D";

TEST(Worker, UploadsEveryRunAndLogsEachFrameThenOk) {
  Upload run;
  run.Go();
  EXPECT_EQ(run.Box(), kSuccessText);
  EXPECT_EQ(run.openedPort, 3);
  EXPECT_EQ(run.Port().opening, (std::vector<std::uint8_t>{0x1D, 0x02, 0x1C, 0x3B}));
  EXPECT_EQ(run.Port().flushes, 1);
  EXPECT_EQ(run.Port().frames.size(), 2u);
  EXPECT_TRUE(run.Port().closed);
  EXPECT_EQ(run.Log(), kFrame0 + "\r\nOK\r\n" + kFrame1 + "\r\nOK\r\n");
  EXPECT_EQ(run.host.attempts, std::vector<std::string>{"1/100"});
  EXPECT_EQ(run.host.progress, (std::vector<int>{25, 75}));
  // The end notification only after the outcome box.
  EXPECT_THAT(run.host.events,
              testing::ElementsAre("status Ok, Bootloader detected !", "box " + run.Box(), "end"));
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
}

TEST(Worker, AcknowledgementRetries) {
  // "N" at every read: eleven reads, ten waits, the frame never sent again.
  Upload naks({.ack = [](int, int) { return std::string("N"); }});
  naks.Go();
  EXPECT_EQ(naks.Box(), "Code Frame error at 0x0000 !!");
  EXPECT_EQ(naks.Port().frames.size(), 1u);
  EXPECT_EQ(naks.clock.now, std::chrono::milliseconds(100 + 11 * 0 + 10 * 200));
  EXPECT_EQ(naks.Log(), kFrame0 + "\r\n");  // the unacknowledged frame's line ends the log

  // The second frame is silent: the error names its first word, after 11 timeouts.
  Upload silent({.ack = [](int frame, int read) {
    return frame == 1 && read == 1 ? std::string("K") : std::string();
  }});
  silent.Go();
  EXPECT_EQ(silent.Box(), "Code Frame error at 0x0010 !!");
  EXPECT_EQ(silent.clock.now, std::chrono::milliseconds(100 + 11 * 100 + 10 * 200));

  // An acknowledgement at the eleventh read is still accepted.
  Upload late({.ack = [](int, int read) { return read == 11 ? std::string("K") : std::string(); }});
  late.Go();
  EXPECT_EQ(late.Box(), kSuccessText);
}

TEST(Worker, EmptyTableIsASuccessWithAnEmptyLog) {
  Upload run({}, {});
  run.Go();
  EXPECT_EQ(run.Box(), kSuccessText);
  EXPECT_EQ(run.Port().polls, 1);
  EXPECT_TRUE(run.Port().frames.empty());
  EXPECT_EQ(run.Log(), "");
}

TEST(Worker, BootloaderRegionIsLeftOutOnlyWithTheProtection) {
  const TTCodeStruc table = Table({{0x1F9E, 4}, {0x1FA2, 2}});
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

  // Not writable: the frame whose line failed is not sent.
  Upload full;
  full.logPath = "/dev/full";
  full.Go();
  EXPECT_EQ(full.Box(), "Disk full");
  ASSERT_TRUE(full.PortOpened());
  EXPECT_TRUE(full.Port().frames.empty());
  EXPECT_TRUE(full.Port().closed);
#endif
}

TEST(Worker, MissingPortIsTheOutcomeAndTheLogStaysEmpty) {
  Upload run;
  run.failOpen = true;
  run.Go();
  EXPECT_EQ(run.Box(), "Unable to open COM PORT #/dev/ttyS99 !!");
  EXPECT_EQ(run.Log(), "");
}

TEST(Worker, CancellationStopsWhereTheRequestIsSeen) {
  // Before detection: no poll at all.
  Upload before({.answerOn = 0});
  before.Worker().Terminate();
  before.Go();
  EXPECT_EQ(before.Box(), kCanceledText);
  EXPECT_EQ(before.Port().polls, 0);
  EXPECT_TRUE(before.Port().closed);

  // During detection, at the fifth attempt.
  Upload during({.answerOn = 0});
  during.host.onAttempt = [&](int n) {
    if (n == 5) during.Worker().Terminate();
  };
  during.Go();
  EXPECT_EQ(during.Box(), kCanceledText);
  EXPECT_EQ(during.Port().polls, 5);

  // Between frames: the first is acknowledged and logged, the second never sent.
  Upload between;
  between.host.onProgress = [&] { between.Worker().Terminate(); };
  between.Go();
  EXPECT_EQ(between.Box(), kCanceledText);
  EXPECT_EQ(between.Port().frames.size(), 1u);
  EXPECT_EQ(between.Log(), kFrame0 + "\r\nOK\r\n");

  // While waiting for an acknowledgement: seen before the fourth read.
  Upload* self = nullptr;
  Upload waiting({.ack = [&self](int, int read) {
    if (read == 3) self->Worker().Terminate();
    return std::string();
  }});
  self = &waiting;
  waiting.Go();
  EXPECT_EQ(waiting.Box(), kCanceledText);
  EXPECT_EQ(waiting.clock.now, std::chrono::milliseconds(100 + 3 * 100 + 3 * 200));
}

TEST(Worker, OutcomeTexts) {
  EXPECT_EQ(OutcomeText(""), kSuccessText);
  EXPECT_EQ(OutcomeText("-"), "Programmation has been canceled !");
  EXPECT_EQ(OutcomeText("Boot loader not ready ?!"), "Boot loader not ready ?!");
  EXPECT_EQ(AttemptsText(1, 100), "1/100");
}

}  // namespace
}  // namespace picupload::link
