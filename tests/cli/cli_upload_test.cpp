// picupload-cli as a user runs it, against the chip simulator on a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <sstream>

#include "picupload_version.h"
#include "sim/simulator.h"
#include "tests/cli/terminal_process.h"
#include "tests/support/expect_throw.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/fixture_words.h"
#include "tests/support/full_image.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace picupload {
namespace {

using support::ReadText;
using support::RunProcess;
using support::TempDir;
using support::TerminalProcess;
using testing::HasSubstr;

const std::string kCli = PICUPLOAD_CLI;

template <typename Change>
picboot::SimOptions Sim(Change change) {
  picboot::SimOptions options;
  change(options);
  return options;
}
std::string Fixture(const std::string& name) {
  return std::string(PICUPLOAD_FIXTURES) + "/" + name;
}

using support::HoldsExactly;
using support::kBlinkWords;
using support::kBootzoneWords;

// The runner these tests rely on ends its waits. A child the system reaped itself (SIGCHLD
// ignored) cannot be waited for; one that does not end in time is killed.
TEST(ChildProcess, WaitsEndWithTheirReason) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  support::ChildProcess reaped({"/bin/true"});
  EXPECT_THROW_MSG(reaped.Wait(std::chrono::seconds(10)), std::runtime_error,
                   "cannot wait for /bin/true: No child processes");
  ASSERT_EQ(::sigaction(SIGCHLD, &saved, nullptr), 0);
  EXPECT_THROW_MSG(RunProcess({"/bin/sleep", "10"}, std::chrono::milliseconds(100)),
                   std::runtime_error, "/bin/sleep still running after 100 ms; killed");
}

TEST(CliUpload, RealToolchainImageLandsInTheChipAndMatchesTheDryRun) {
  for (const char* name : {"blink.inhx32.hex", "blink.inhx8m.hex"}) {
    picboot::Simulator sim(Sim([](auto& o) { o.answerOn = 2; }));
    TempDir dir;
    const auto log = dir / "test.log";
    const auto result =
        RunProcess({kCli, "--device", sim.SlavePath(), "--log", log.string(), Fixture(name)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Programmation complete and successful, please do OFF/ON cycle !!\n");
    EXPECT_THAT(result.err, HasSubstr("Ok, Bootloader detected !"));
    // The last frame reports 99 % of the table; the last line drawn says the upload is whole,
    // and what it wrote follows.
    EXPECT_THAT(result.err, testing::MatchesRegex(
                                ".*\n\\[#{30}\\] 100%  5/5 frames  [0-9]+\\.[0-9] s\n"
                                "33 words \\(0\\.4 % of 8096\\) in 5 frames, [0-9]+\\.[0-9] s\n"));
    ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
    EXPECT_TRUE(HoldsExactly(sim.Memory(), sim.Written(), kBlinkWords, true));
    EXPECT_EQ(sim.Sessions()[0].badSums, 0);

    // The dry run prints exactly the frame lines the log holds.
    const auto dry = RunProcess({kCli, "--dry-run", Fixture(name)});
    std::string framesOnly;
    std::istringstream logLines(ReadText(log));
    for (std::string line; std::getline(logLines, line);) {
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.back(), '\r');
      line.pop_back();
      if (line != "OK") framesOnly += line + "\n";
    }
    EXPECT_EQ(dry.out.substr(0, dry.out.rfind("checksum")), framesOnly);
  }
}

TEST(CliUpload, ListPrintsTheTableAndRejectionsExitWithTwo) {
  const auto list = RunProcess({kCli, "--list", Fixture("blink.inhx32.hex")});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out.substr(0, 14), "0000 2805 (8)\n");
  // The high and low bytes of blink's 33 words (tests/support/fixture_words.h), added up.
  EXPECT_THAT(list.out, testing::EndsWith("010A 3441\nchecksum 0x0DFB\n"));

  const auto rejected = RunProcess({kCli, "--list", Fixture("bootzone.inhx32.hex")});
  EXPECT_EQ(rejected.status, 2);
  EXPECT_EQ(rejected.err,
            "Erreur fatale, code valide (<>0x3FFF) dans la section du bootloader, adresse : "
            "0x1FA3 code=0x0000, ceci peut aboutir \xC3\xA0 une programmation partielle de ce "
            "programme !!\nThe file has code at 0x1FA3, inside the bootloader's region (0x1FA0 "
            "to 0x1FFF), which is protected so that the bootloader is not overwritten; nothing "
            "was sent. If the file is meant to replace the bootloader, untick \"Do not erase "
            "bootloader address space\" in the window or pass --erase-bootloader; otherwise move "
            "that code below 0x1FA0.\n");
  EXPECT_EQ(RunProcess({kCli, "--list", "/nonexistent.hex"}).err,
            "The specified file was not found\nwhile reading the HEX file /nonexistent.hex\n");
  const auto usage = RunProcess({kCli, "--port", "0", "x.hex"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err,
            "picupload-cli: --port takes a number from 1 to 255, not '0'\n"
            "Try 'picupload-cli --help'.\n");
  EXPECT_EQ(RunProcess({kCli, "--version"}).out, "picupload-cli " PICUPLOAD_VERSION "\n");
}

TEST(CliUpload, FailuresExitWithOneAndTheirMessage) {
  const auto missing = RunProcess(
      {kCli, "--device", "/dev/picupload-none", "--log", "/dev/null", Fixture("blink.inhx32.hex")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, testing::StartsWith(support::kBlinkNote +
                                               "Unable to open COM PORT #/dev/picupload-none !!\n"
                                               "hint: no such device"));

  // The chip refuses the second frame: the frame's first word is named.
  picboot::Simulator sim(Sim([](auto& o) { o.nakFrame = 2; }));
  TempDir dir;
  const auto nak = RunProcess({kCli, "--device", sim.SlavePath(), "--quiet", "--log",
                               (dir / "t.log").string(), Fixture("blink.inhx32.hex")});
  EXPECT_EQ(nak.status, 1);
  EXPECT_EQ(
      nak.err,
      "Code Frame error at 0x0008 !!\nthe chip answered \"N\" instead of \"K\", refusing this "
      "frame (it arrived damaged, or asks for a write the bootloader will not make); the "
      "chip is partly programmed; upload again\n");

  // A log that cannot be created: the outcome, then where it failed; nothing reaches the chip.
  picboot::Simulator quiet;
  const auto full = RunProcess({kCli, "--device", quiet.SlavePath(), "--quiet", "--log",
                                "/dev/full", Fixture("blink.inhx32.hex")});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err,
            "File access denied\nwhile creating the upload log /dev/full: it is not a regular "
            "file; nothing was sent\n");
  EXPECT_FALSE(quiet.WaitForSessions(1, std::chrono::milliseconds(500)))
      << "the port was opened for a log that cannot be written";
  EXPECT_TRUE(quiet.Written().none());
}

TEST(CliUpload, BootloaderRegionNeedsConsent) {
  picboot::Simulator sim;
  TempDir dir;
  const auto log = (dir / "t.log").string();
  // No terminal to ask on: refused before any port is opened.
  const auto refused = RunProcess({kCli, "--device", sim.SlavePath(), "--erase-bootloader", "--log",
                                   log, Fixture("bootzone.inhx32.hex")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("--yes"));
  EXPECT_FALSE(std::filesystem::exists(log));

  const auto yes = RunProcess({kCli, "--device", sim.SlavePath(), "--erase-bootloader", "--yes",
                               "--log", log, Fixture("bootzone.inhx32.hex")});
  EXPECT_EQ(yes.status, 0) << yes.err;
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  EXPECT_TRUE(HoldsExactly(sim.Memory(), sim.Written(), kBootzoneWords, false));
}

TEST(CliUpload, PortNumberOpensTheMappedDeviceAndLogsBesideTheProgram) {
  picboot::Simulator sim;
  TempDir dir;
  const auto exe = dir / "picupload-cli";
  std::filesystem::copy_file(kCli, exe);
  dir.Write("picupload.ini", "[COM]\nPort=1\n[devices]\ncom5=" + sim.SlavePath() + "\n");
  const auto result = RunProcess({exe.string(), "--port", "5", Fixture("erasedtop.inhx32.hex")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(ReadText(dir / "test.log"), testing::StartsWith(" $00 $00 $06"));
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  // The erased words at 0x1FA0 and up are left out.
  EXPECT_TRUE(HoldsExactly(sim.Memory(), sim.Written(), support::kErasedtopWords, true));
  const auto unmapped = RunProcess({exe.string(), "--port", "200", Fixture("blink.inhx32.hex")});
  EXPECT_THAT(unmapped.err, testing::StartsWith(support::kBlinkNote +
                                                "Unable to open COM PORT #/dev/ttyS199 !!"));
}

// The log's lines without their CR.
std::vector<std::string> LogLines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::istringstream text(ReadText(log));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

constexpr auto kPrintWait = std::chrono::seconds(10);
constexpr auto kExitWait = std::chrono::seconds(15);

TEST(CliTerminal, CancelSignalsEndTheUploadAfterTheFrameInFlight) {
  struct Case {
    const char* name;
    int signal;  // 0: Ctrl-C typed on the terminal
    bool whileSending;
  };
  const Case cases[] = {
      {"SIGTERM while polling", SIGTERM, false}, {"SIGHUP while polling", SIGHUP, false},
      {"SIGTERM while sending", SIGTERM, true},  {"SIGHUP while sending", SIGHUP, true},
      {"Ctrl-C while sending", 0, true},
  };
  // 127 records of up to 64 words; at 30 ms an acknowledgement the upload lasts nearly 4 s.
  constexpr std::size_t kFrames = 127;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto hex = dir.Write("full.hex", support::FullMemoryHex(64));
    const auto log = dir / "t.log";
    picboot::Simulator sim(Sim([&](auto& o) {
      o.answerOn = c.whileSending ? 1 : 0;
      o.ackDelay = std::chrono::milliseconds(30);
    }));
    TerminalProcess cli({kCli, "--device", sim.SlavePath(), "--log", log.string(), hex.string()});
    const std::string startedText = c.whileSending ? "1/127 frames" : "Boot loader attempts : ";
    ASSERT_TRUE(cli.WaitForOutput(startedText, kPrintWait))
        << "never printed \"" << startedText << "\":\n"
        << cli.Printed();
    if (c.signal == 0)
      cli.Type("\x03");
    else
      cli.Signal(c.signal);
    const int status = cli.WaitForExit(kExitWait);
    ASSERT_NE(status, -1) << "still running after the signal:\n" << cli.Printed();
    EXPECT_EQ(status, 130) << cli.Printed();
    EXPECT_THAT(cli.Printed(), HasSubstr("Programmation has been canceled !\r\n"));

    ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
    const auto frames = sim.Sessions()[0].frames;
    const auto lines = LogLines(log);
    if (!c.whileSending) {
      EXPECT_TRUE(frames.empty());
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_GE(frames.size(), 1u);
    EXPECT_LT(frames.size(), kFrames) << "the upload ran to its end";
    // Every frame the chip saw is in the log, followed by "OK" once acknowledged: the worker
    // read the reply of the frame in flight before it stopped.
    ASSERT_EQ(lines.size(), 2 * frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      char address[16];
      std::snprintf(address, sizeof address, " $%02X $%02X", frames[i].address >> 8,
                    frames[i].address & 0xFF);
      EXPECT_EQ(lines[2 * i].substr(0, 8), address) << i;
      EXPECT_EQ(frames[i].reply, 'K') << i;
      EXPECT_EQ(lines[2 * i + 1], "OK") << i;
    }
  }
}

TEST(CliTerminal, OverwritingTheBootloaderNeedsAnExplicitYes) {
  struct Case {
    const char* typed;
    bool uploads;
    int signal = 0;  // sent instead of an answer
  };
  const Case cases[] = {{"y\n", true},       {"yes\n", true}, {"Y\n", true},   {"\n", false},
                        {"non\n", false},    {"n\n", false},  {"\x04", false},  // ^D: end of input
                        {"", false, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.typed)) + " " + std::to_string(c.signal));
    TempDir dir;
    const auto log = dir / "t.log";
    picboot::Simulator sim;
    TerminalProcess cli({kCli, "--device", sim.SlavePath(), "--erase-bootloader", "--log",
                         log.string(), Fixture("bootzone.inhx32.hex")});
    ASSERT_TRUE(cli.WaitForOutput("proceed ! [y/N] ", kPrintWait)) << cli.Printed();
    if (c.signal != 0)
      cli.Signal(c.signal);
    else
      cli.Type(c.typed);
    const int status = cli.WaitForExit(kExitWait);
    ASSERT_NE(status, -1) << "still running after the answer:\n" << cli.Printed();
    if (c.uploads) {
      EXPECT_EQ(status, 0) << cli.Printed();
      ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
      EXPECT_TRUE(HoldsExactly(sim.Memory(), sim.Written(), kBootzoneWords, false));
    } else {
      EXPECT_EQ(status, c.signal != 0 ? 130 : 1) << cli.Printed();
      EXPECT_THAT(cli.Printed(), testing::EndsWith("\r\nUpload not started.\r\n"));
      EXPECT_FALSE(std::filesystem::exists(log)) << "the upload began";
      EXPECT_TRUE(sim.Written().none());
    }
  }
}

TEST(CliTerminal, AClosedOutputLosesTextNotTheUpload) {
  TempDir dir;
  picboot::Simulator sim;
  // Standard output and error into a pipe; the question holds the upload until the pipe is
  // closed, so every line after it meets a closed pipe.
  TerminalProcess cli({kCli, "--device", sim.SlavePath(), "--erase-bootloader", "--log",
                       (dir / "t.log").string(), Fixture("bootzone.inhx32.hex")},
                      TerminalProcess::Output::kPipe);
  ASSERT_TRUE(cli.WaitForOutput("Warning !!", kPrintWait)) << cli.Printed();
  cli.CloseOutput();
  cli.Type("y\n");
  const int status = cli.WaitForExit(kExitWait);
  ASSERT_NE(status, -1) << "still running after the answer";
  EXPECT_EQ(status, 0) << "128 + 13 is SIGPIPE";
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  EXPECT_TRUE(HoldsExactly(sim.Memory(), sim.Written(), kBootzoneWords, false));
}

TEST(CliUpload, NothingToSendIsRefusedBeforeAnythingOpens) {
  struct Case {
    const char* name;
    std::string hex;
    std::vector<std::string> options;
  };
  const std::string end = ":00000001FF\n";
  const Case cases[] = {
      {"end.hex", end, {}},
      {"end.hex", end, {"--dry-run"}},
      // the configuration word (0x2007) and EEPROM data (0x2100) only
      {"config.hex", ":02400E00323F3F\n:0C420000430041004C0049004200000057\n" + end, {}},
      // erased words of the protected bootloader region are never sent
      {"erased top.hex", ":043F4000FF3FFF3F01\n" + end, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto hex = dir.Write(c.name, c.hex);
    const auto log = dir / "t.log";
    std::vector<std::string> args = {kCli, "--device", "/dev/picupload-none", "--log",
                                     log.string()};
    if (!c.options.empty()) args = {kCli};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(hex.string());
    const auto result = RunProcess(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, hex.string() + " holds no program word to upload (0x0000 to 0x1FFF) !\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(log));
  }
  // Listing such a file is still a true answer.
  TempDir dir;
  const auto listed = RunProcess({kCli, "--list", dir.Write("end.hex", end).string()});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "checksum 0x0000\n");
}

TEST(CliUpload, ALogThatIsTheHexFileIsRefusedAndTheFileKept) {
  TempDir dir;
  const std::string image = ReadText(Fixture("blink.inhx32.hex"));
  const auto hex = dir.Write("fw.hex", image);
  picboot::Simulator sim;
  const auto result =
      RunProcess({kCli, "--device", sim.SlavePath(), "--log", hex.string(), hex.string()});
  // Refused as bad usage, before the file is read.
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_EQ(ReadText(hex), image);
  EXPECT_TRUE(sim.Written().none());
}

// Started with its output and error closed, the program must not hand those numbers to the port
// and the log: its messages would go down the line and the chip would take them for frames.
TEST(CliUpload, ClosedStandardStreamsAreNotTakenByThePort) {
  picboot::Simulator sim;
  TempDir dir;
  const auto log = dir / "test.log";
  const auto result =
      RunProcess({"/bin/sh", "-c", "exec \"$0\" --device \"$1\" --log \"$2\" \"$3\" >&- 2>&-", kCli,
                  sim.SlavePath(), log.string(), Fixture("blink.inhx32.hex")});
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  EXPECT_TRUE(HoldsExactly(sim.Memory(), sim.Written(), kBlinkWords, true));
  EXPECT_THAT(ReadText(log),
              testing::EndsWith(" $01 $08 $06 $37 $34 $36 $34 $41 $34 $A7\r\nOK\r\n"));
}

// The settings beside the program hold the port mapping: an upload log must never replace them,
// under their own name or another.
TEST(CliUpload, ALogThatIsTheSettingsFileIsRefusedAndTheFileKept) {
  picboot::Simulator sim;
  TempDir dir;
  const auto exe = dir / "picupload-cli";
  std::filesystem::copy_file(kCli, exe);
  const std::string settings = "[Devices]\nCOM5=" + sim.SlavePath() + "\n";
  const auto ini = dir.Write("picupload.ini", settings);
  std::filesystem::create_symlink(ini, dir / "other.log");
  for (const auto& log : {ini, dir / "other.log"}) {
    SCOPED_TRACE(log.string());
    const auto result = RunProcess(
        {exe.string(), "--port", "5", "--log", log.string(), Fixture("blink.inhx32.hex")});
    EXPECT_EQ(result.status, 2);
    // Refused before the file is read, so without its note.
    EXPECT_EQ(result.err, "picupload-cli: --log names the settings file " + log.string() +
                              ", which the upload log would overwrite; give another path\n");
    EXPECT_EQ(ReadText(ini), settings);
  }
  EXPECT_TRUE(sim.Written().none());
}

TEST(CliUpload, AnUnreadableSettingsFileLeavesThePortsUnmapped) {
  TempDir dir;
  const auto exe = dir / "picupload-cli";
  std::filesystem::copy_file(kCli, exe);
  std::filesystem::create_directory(dir / "picupload.ini");
  const auto result = RunProcess({exe.string(), "--port", "200", Fixture("blink.inhx32.hex")});
  EXPECT_EQ(result.status, 1) << result.err;
  // After the note on blink's configuration word, one warning line naming the file, then the
  // upload as without a mapping.
  ASSERT_THAT(result.err, testing::StartsWith(support::kBlinkNote));
  const std::string err = result.err.substr(support::kBlinkNote.size());
  const std::string warning = err.substr(0, err.find('\n') + 1);
  EXPECT_THAT(warning, testing::StartsWith("picupload-cli: warning: "));
  EXPECT_THAT(warning, HasSubstr((dir / "picupload.ini").string()));
  EXPECT_THAT(err.substr(warning.size()),
              testing::StartsWith("Unable to open COM PORT #/dev/ttyS199 !!\n"));
}

}  // namespace
}  // namespace picupload
