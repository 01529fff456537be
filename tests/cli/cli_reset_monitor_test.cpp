// picupload-cli's reset line and monitor: the options, what the monitor shows of the chip's
// bytes, and both over the simulator's pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/monitor.h"
#include "sim/simulator.h"
#include "tests/cli/terminal_process.h"
#include "tests/support/expect_throw.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/fixture_words.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace picupload {
namespace {

using support::RunProcess;
using support::TempDir;
using support::TerminalProcess;
using testing::HasSubstr;

// kCli is the program the process tests start, and kBlink is the HEX image they upload to the
// simulator.
const std::string kCli = PICUPLOAD_CLI;
const std::string kBlink = std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex";

// Puts the program name in front as argv[0] and "x.hex" at the end as the file, so each case lists
// only its options; for example, Parse({"--monitor"}) parses {"picupload-cli", "--monitor",
// "x.hex"}.
cli::Options Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "picupload-cli");
  args.push_back("x.hex");
  std::vector<const char*> argv;
  // These pointers borrow the strings in args, which is not changed again before ParseArguments
  // returns.
  for (const auto& a : args) argv.push_back(a.c_str());
  return cli::ParseArguments(static_cast<int>(argv.size()), argv.data());
}

// The defaults are no reset line, a reset every 25 polls, no monitor (baud 0) and no JSON, and
// UploadOptionsFor carries the reset line, its inversion, its interval and the port into the
// upload.
TEST(ProductionOptions, ResetAndMonitorReachTheUpload) {
  const cli::Options plain = Parse({});
  EXPECT_EQ(plain.reset, link::ResetLine::kNone) << "a reset pulse nobody asked for";
  EXPECT_EQ(plain.resetEveryPolls, 25);
  EXPECT_EQ(plain.monitorBaud, 0);
  EXPECT_FALSE(plain.json);

  const link::UploadOptions upload = cli::UploadOptionsFor(
      Parse({"--reset", "rts", "--reset-invert", "--reset-every", "10", "--port", "7"}));
  EXPECT_EQ(upload.reset, link::ResetLine::kRts);
  EXPECT_TRUE(upload.resetInverted);
  EXPECT_EQ(upload.resetEveryPolls, 10);
  EXPECT_EQ(upload.port, 7);
  // Zero is the low end of the 0 to 100 range, so it is accepted once a reset line is chosen.
  EXPECT_EQ(Parse({"--reset", "dtr", "--reset-every", "0"}).resetEveryPolls, 0);

  // --monitor on its own means 115200 baud, and a number after it replaces that rate.
  EXPECT_EQ(Parse({"--monitor"}).monitorBaud, 115200);
  EXPECT_EQ(Parse({"--monitor", "9600"}).monitorBaud, 9600);
  // A file name after --monitor is the file, not a baud rate.
  EXPECT_EQ(Parse({"--monitor"}).file, "x.hex");

  // The first --device becomes device and the later ones go to otherDevices in the order given;
  // --port behaves the same way, with 3 as the port and 4 as the only extra.
  const cli::Options several =
      Parse({"--device", "/dev/a", "--device", "/dev/b", "--device", "/c"});
  EXPECT_EQ(several.device, "/dev/a");
  EXPECT_EQ(several.otherDevices, (std::vector<std::string>{"/dev/b", "/c"}));
  EXPECT_EQ(Parse({"--port", "3", "--port", "4"}).otherPorts, std::vector<int>{4});
}

TEST(ProductionOptions, BadUsageSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each case must throw std::invalid_argument with exactly this text; -1 and 101 both fall
  // outside the 0 to 100 polls.
  const Case cases[] = {
      {{"--reset", "cts"}, "--reset takes dtr, rts or none, not 'cts'"},
      {{"--reset-invert"}, "--reset-invert needs --reset dtr or --reset rts"},
      {{"--reset", "none", "--reset-every", "5"}, "--reset-every needs --reset dtr or --reset rts"},
      {{"--reset", "dtr", "--reset-every", "101"},
       "--reset-every takes a number of polls from 0 to 100, not '101'"},
      {{"--reset", "dtr", "--reset-every", "-1"},
       "--reset-every takes a number of polls from 0 to 100, not '-1'"},
      {{"--monitor", "12345"}, "--monitor takes a baud rate such as 9600 or 115200, not '12345'"},
      {{"--monitor", "--port", "1", "--port", "2"},
       "--monitor watches one board; give one --port or --device"},
      {{"--json", "--dry-run"}, "--json goes with an upload, not with --dry-run"},
      {{"--port", "2", "--port", "2"}, "port 2 is given twice"},
      {{"--device", "/a", "--device", "/b", "--device", "/a"}, "the device /a is given twice"},
      {{"--reset", "dtr", "--device", "rfc2217://pi:3001", "--device", "socket://pi:3002"},
       "--reset needs the adapter's modem lines, which socket://pi:3002 does not carry "
       "(socket:// passes the bytes only); use rfc2217:// for a reset line"},
  };
  // The arguments are printed on a failure so that the failing case can be told apart.
  for (const Case& c : cases) {
    EXPECT_THROW_MSG(Parse(c.args), std::invalid_argument, c.message)
        << testing::PrintToString(c.args);
  }
}

// ReceivedText makes the chip's bytes printable: CR LF becomes a newline even when split across
// reads, a lone CR and other control bytes appear as \xNN, a UTF-8 character waits until its last
// byte arrives, and Finish escapes whatever is still held back.
TEST(ReceivedText, ControlsShowAndCutsWaitForTheirRest) {
  struct Case {
    const char* fault;
    std::vector<std::string> reads;
    std::string shown;  // all that Feed returned, then Finish
  };
  // Each fault names the mistake its case would catch; for example, with {"one\r", "\ntwo\r\n"},
  // Feed holds the CR because an LF may follow, and the next read completes it as "\n".
  const Case cases[] = {
      {"CR LF shown as \\x0D", {"hello\r\n"}, "hello\n"},
      {"a lone LF lost", {"a\nb"}, "a\nb"},
      {"CR LF cut between reads shown as \\x0D", {"one\r", "\ntwo\r\n"}, "one\ntwo\n"},
      {"a lone CR taken for a line end", {"50%\r60%"}, "50%\\x0D60%"},
      {"a CR at the very end lost", {"x\r"}, "x\\x0D"},
      {"a control character moved the cursor", {"\x1b[2Jok\x07"}, "\\x1B[2Jok\\x07"},
      {"UTF-8 cut between reads escaped",
       {"21\xC2",
        "\xB0"
        "C"},
       "21\xC2\xB0"
       "C"},
      {"a three-byte character cut twice escaped", {"\xE2", "\x82", "\xAC"}, "\xE2\x82\xAC"},
      {"a cut character at the end lost", {"\xE2\x82"}, "\\xE2\\x82"},
      {"an invalid byte held back forever", {"\xFF", "ok"}, "\\xFFok"},
  };
  for (const Case& c : cases) {
    // A fresh ReceivedText for each case keeps held bytes from one case out of the next.
    cli::ReceivedText text;
    std::string shown;
    for (const std::string& read : c.reads) shown += text.Feed(read);
    shown += text.Finish();
    EXPECT_EQ(shown, c.shown) << c.fault;
  }
}

// A line that stays quiet, of either kind.
class QuietPort final : public link::SerialPort {
 public:
  // Every Read returns no bytes and is counted, and writes, flushes and discards do nothing, so
  // the monitor only ever sees silence.
  explicit QuietPort(link::PortKind kind) : kind_(kind) {}
  link::PortKind Kind() const noexcept override { return kind_; }
  void Flush() override {}
  std::size_t DiscardInput() override { return 0; }
  void Write(std::span<const std::uint8_t>) override {}
  std::size_t Read(std::span<std::uint8_t>) override {
    // The test's stop callback reads this count to end monitoring after five reads.
    ++reads;
    return 0;
  }
  void Close() override {}
  int reads = 0;

 private:
  link::PortKind kind_;
};

// A quiet line ends the monitor only where its device node went: a port on another machine has
// none, and its program may stay silent until the board is reset.
TEST(CliMonitor, AQuietNetworkPortIsNotAHangUp) {
  struct Case {
    const char* what;
    link::PortKind kind;
    std::string device;
    cli::MonitorEnd end;
    int reads;
  };
  const Case cases[] = {
      {"a server's port", link::PortKind::kNetwork, "rfc2217://127.0.0.1:3001",
       cli::MonitorEnd::kStopped, 5},
      {"a device node that went", link::PortKind::kLocalDevice, "/dev/picupload-gone",
       cli::MonitorEnd::kHungUp, 1},
  };
  // On the network port, five empty reads pass until the stop callback answers true, giving
  // kStopped. On the local device, whose node does not exist, the first empty read ends the
  // monitor as kHungUp.
  for (const Case& c : cases) {
    QuietPort port(c.kind);
    const cli::MonitorEnd end = cli::MonitorPort(
        port, c.device, [&] { return port.reads >= 5; }, [](const std::string&) {});
    EXPECT_EQ(end, c.end) << c.what;
    EXPECT_EQ(port.reads, c.reads) << c.what;
  }
}

// The simulator's pseudo-terminal has no modem lines, so asserting DTR fails; the program warns,
// asks for a reset by hand while polling, and still uploads with status 0.
TEST(CliReset, APortWithoutModemLinesWarnsAndTheUploadStillWorks) {
  picboot::Simulator sim;
  TempDir dir;
  const auto result = RunProcess({kCli, "--reset", "dtr", "--device", sim.SlavePath(), "--log",
                                  (dir / "test.log").string(), kBlink});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Programmation complete and successful, please do OFF/ON cycle !!\n");
  EXPECT_THAT(result.err, testing::StartsWith(support::kBlinkNote +
                                              "picupload-cli: warning: No reset pulse: Unable to "
                                              "assert DTR on " +
                                              sim.SlavePath() + ": "));
  EXPECT_THAT(result.err, HasSubstr("; reset the board by hand while the attempts count\n"
                                    "picupload-cli: polling " +
                                    sim.SlavePath() + ": reset or switch on the board now\n"));
  // Under the warning, the guide no longer says the line is pulsed.
  EXPECT_THAT(result.err, testing::Not(HasSubstr("pulsing")));
  // The test waits for the simulator to record the session before checking that memory holds
  // exactly blink's words.
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  EXPECT_TRUE(support::HoldsExactly(sim.Memory(), sim.Written(), support::kBlinkWords, true));
}

// --run on a pseudo-terminal, which has no modem lines: the upload succeeds, the success text
// alone is on standard output, and the pulse after it is said not to have happened, with what
// to do instead. Without --reset, --run is bad usage and nothing is sent.
TEST(CliRun, APortWithoutModemLinesWarnsAfterTheSuccessAndRunWithoutResetIsRefused) {
  picboot::Simulator sim;
  TempDir dir;
  const std::string log = (dir / "test.log").string();
  // Without --reset, --run is refused with status 2 before the port opens; the second run, with
  // --reset dtr, uploads.
  const auto refused =
      RunProcess({kCli, "--run", "--device", sim.SlavePath(), "--log", log, kBlink});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("picupload-cli: --run needs --reset dtr or --reset rts: "
                                     "without a reset line wired to the board, switch it off and "
                                     "on to start the new program\n"));
  const auto result = RunProcess(
      {kCli, "--reset", "dtr", "--run", "--device", sim.SlavePath(), "--log", log, kBlink});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Programmation complete and successful, please do OFF/ON cycle !!\n");
  EXPECT_THAT(result.err, HasSubstr("picupload-cli: warning: No reset pulse after the upload: "
                                    "Unable to assert DTR on " +
                                    sim.SlavePath() + ": "));
  EXPECT_THAT(result.err, HasSubstr("; switch the board off and on to start the new program\n"));
  EXPECT_THAT(result.err, testing::Not(HasSubstr("pulsed the")));
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  // A single recorded session shows that only the second run reached the chip.
  EXPECT_EQ(sim.Sessions().size(), 1u) << "the refused run reached the chip";
  EXPECT_TRUE(support::HoldsExactly(sim.Memory(), sim.Written(), support::kBlinkWords, true));
}

// Each case uploads blink, then watches the program's output at the given or kept baud rate, and
// ends by Ctrl-C or by the line going away; both endings exit with 0.
TEST(CliMonitor, PrintsWhatTheNewProgramSaysUntilCtrlCOrAHangUp) {
  struct Case {
    const char* fault;
    std::vector<std::string> monitor;
    int baud;
    bool hangUp;  // the line goes away instead of Ctrl-C
  };
  const Case cases[] = {
      {"the upload's baud not kept", {"--monitor"}, 115200, false},
      {"the baud given not used", {"--monitor", "9600"}, 9600, false},
      {"a hang-up not noticed", {"--monitor"}, 115200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    picboot::SimOptions options;
    // The simulator sends this text after the upload, with CR LF line ends and escape sequences
    // that the monitor must show rather than pass to the terminal.
    options.sayAfterUpload = "boot v2\r\n\x1b[31mred\x1b[0m\r\n";
    auto sim = std::make_unique<picboot::Simulator>(options);
    const std::string device = sim->SlavePath();
    TempDir dir;
    std::vector<std::string> args = {kCli, "--device", device, "--log",
                                     (dir / "test.log").string()};
    args.insert(args.end(), c.monitor.begin(), c.monitor.end());
    args.push_back(kBlink);
    TerminalProcess cli(args, TerminalProcess::Output::kPipe);
    // Through ReceivedText, each "\r\n" arrives as "\n" and each ESC byte as the text \x1B.
    ASSERT_TRUE(cli.WaitForOutput("boot v2\n\\x1B[31mred\\x1B[0m\n", std::chrono::seconds(20)))
        << cli.Printed();
    EXPECT_THAT(cli.Printed(),
                HasSubstr("Monitoring " + device + " at " + std::to_string(c.baud) + " baud"));
    EXPECT_TRUE(support::HoldsExactly(sim->Memory(), sim->Written(), support::kBlinkWords, true));
    if (c.hangUp) {
      // Destroying the simulator removes its pseudo-terminal, which the monitor must notice as a
      // hang-up; the other cases stop it with SIGINT instead.
      sim.reset();
    } else {
      cli.Signal(SIGINT);
    }
    const int status = cli.WaitForExit(std::chrono::seconds(10));
    // -1 means the program was still running when the ten seconds ran out.
    ASSERT_NE(status, -1) << "still monitoring:\n" << cli.Printed();
    EXPECT_EQ(status, 0) << cli.Printed();
    // Only the hang-up case may print "the line hung up".
    EXPECT_EQ(cli.Printed().find("the line hung up") != std::string::npos, c.hangUp)
        << cli.Printed();
  }
}

}  // namespace
}  // namespace picupload
