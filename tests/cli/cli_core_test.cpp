/*
 * Unit tests for the command-line layer, run without a board or a child process. The option tests
 * go through ParseArguments: accepted spellings, refused lines with their exact messages, and help
 * and completion texts checked against the parser's own lists of options. Other tests cover the
 * value readers and reset strategies shared with the settings file, the listing, dry-run and
 * progress texts, and a ConsoleHost writing to a temporary file. The last tests cover the
 * escaping, yes-prompt and failure-line helpers that everything printed to a terminal goes
 * through.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "cli/cli_options.h"
#include "cli/console_host.h"
#include "cli/console_text.h"
#include "cli/listing.h"
#include "common/board_values.h"
#include "link/port_doctor.h"
#include "tests/support/expect_throw.h"
#include "tests/support/worker_texts.h"

namespace picupload::cli {
namespace {

// Puts a program name in front as argv[0], as ParseArguments expects. The vector stays alive for
// the call, so args.data() stays valid. Refused lines throw std::invalid_argument, as the CliUsage
// cases check.
Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "picupload-cli");
  return ParseArguments(static_cast<int>(args.size()), args.data());
}

// Every upload option at once, then the defaults and modes one at a time.
TEST(CliOptions, ParsesTheUploadForm) {
  const Options o = Parse({"--port", "12", "--bluetooth", "--erase-bootloader", "--yes", "--log",
                           "logs/x.log", "--quiet", "fw.hex"});
  EXPECT_EQ(o.mode, Mode::kUpload);
  EXPECT_EQ(o.port, 12);
  // --erase-bootloader shows up as protectBootloader being false.
  EXPECT_TRUE(o.bluetooth && !o.protectBootloader && o.yes && o.quiet);
  EXPECT_EQ(o.logPath, "logs/x.log");
  EXPECT_EQ(o.file, "fw.hex");
  // Without --port or --device the port is 1.
  EXPECT_EQ(Parse({"fw.hex"}).port, 1);
  EXPECT_EQ(Parse({"--list", "fw.hex"}).mode, Mode::kList);
  EXPECT_EQ(Parse({"--device", "/dev/ttyUSB0", "fw.hex"}).device, "/dev/ttyUSB0");
  EXPECT_EQ(Parse({"--help"}).mode, Mode::kHelp);
}

// Spellings of the same command line: CLI11's conventions over the same options.
TEST(CliOptions, AcceptsTheUsualSpellings) {
  // The expected reading of one command line. An empty device or log means the option was not
  // given, and monitorBaud 0 means no --monitor.
  struct Accepted {
    std::vector<const char*> args;
    int port;
    std::string device;
    std::string log;
    bool quiet, yes, bluetooth;
    int monitorBaud;
  };
  // The cases cover short options with a separate or attached value, grouped flags (-qyb sets
  // three at once), '=' inside a value, options after the file, and --monitor with an optional
  // baud rate that defaults to 115200.
  const Accepted cases[] = {
      {{"--port=3", "fw.hex"}, 3, "", "", false, false, false, 0},
      {{"-p", "3", "fw.hex"}, 3, "", "", false, false, false, 0},
      {{"-p3", "fw.hex"}, 3, "", "", false, false, false, 0},
      {{"-d", "/dev/ttyUSB0", "fw.hex"}, 1, "/dev/ttyUSB0", "", false, false, false, 0},
      {{"--device=/dev/x=y", "fw.hex"}, 1, "/dev/x=y", "", false, false, false, 0},
      {{"-qyb", "fw.hex"}, 1, "", "", true, true, true, 0},
      {{"fw.hex", "--log=a b.log", "-q"}, 1, "", "a b.log", true, false, false, 0},
      // The file after --monitor is the file, with or without a baud rate before it.
      {{"--monitor", "fw.hex"}, 1, "", "", false, false, false, 115200},
      {{"--monitor=9600", "fw.hex"}, 1, "", "", false, false, false, 9600},
      {{"--monitor", "9600", "fw.hex"}, 1, "", "", false, false, false, 9600},
  };
  // Every case must still be an upload of fw.hex; the line is printed with any failure.
  for (const Accepted& c : cases) {
    const Options o = Parse(c.args);
    const std::string line = testing::PrintToString(c.args);
    EXPECT_EQ(o.mode, Mode::kUpload) << line;
    EXPECT_EQ(o.file, "fw.hex") << line;
    EXPECT_EQ(o.port, c.port) << line;
    EXPECT_EQ(o.device, c.device) << line;
    EXPECT_EQ(o.logPath, c.log) << line;
    // The three flags are compared as one tuple, so one message shows all of them.
    EXPECT_EQ(std::tuple(o.quiet, o.yes, o.bluetooth), std::tuple(c.quiet, c.yes, c.bluetooth))
        << line;
    EXPECT_EQ(o.monitorBaud, c.monitorBaud) << line;
  }
  // After "--" a name that begins with '-' is the file.
  EXPECT_EQ(Parse({"--", "-fw.hex"}).file, "-fw.hex");
  // --frame-words is accepted alongside --dry-run and read as an unsigned count.
  EXPECT_EQ(Parse({"--frame-words=8", "--dry-run", "fw.hex"}).mergedFrameWords, 8u);
  // Help and the version win over the rest of the line, as a user who asks for them expects.
  EXPECT_EQ(Parse({"-h"}).mode, Mode::kHelp);
  // --help wins even over a value that would otherwise be refused, such as port 0.
  EXPECT_EQ(Parse({"--port", "0", "--help"}).mode, Mode::kHelp);
  EXPECT_EQ(Parse({"-V"}).mode, Mode::kVersion);
  // --version still records --json, so the version can be printed as JSON.
  EXPECT_TRUE(Parse({"--version", "--json"}).json);
}

// The help is read in a terminal of 80 columns and names every option the parser takes.
TEST(CliOptions, HelpFitsEightyColumnsAndNamesEveryOption) {
  // Each line of the help, between one newline and the next, is measured and must be at most 80
  // characters.
  const std::string usage = UsageText();
  std::size_t start = 0;
  while (start < usage.size()) {
    const std::size_t end = usage.find('\n', start);
    EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
    start = end + 1;
  }
  // "--reset " and "--list " have a trailing space, so --reset-invert, --reset-every and
  // --list-ports cannot satisfy them; each must appear on its own.
  for (const char* option :
       {"-p, --port",   "-d, --device",   "-b, --bluetooth", "--wait-port",
        "--reset ",     "--reset-invert", "--reset-every",   "--erase-bootloader",
        "-y, --yes",    "--frame-words",  "--repeat",        "--count",
        "--run",        "--monitor",      "--log",           "-q, --quiet",
        "--trace",      "--json",         "--list ",         "--dry-run",
        "--list-ports", "-V, --version",  "-h, --help"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  // The help must also tell which options are refused with several boards.
  EXPECT_NE(usage.find("refused with several --port or --device"), std::string::npos);
}

// The bash completion is written by hand beside the table: it must offer every option the
// parser takes and no other, and complete no file name after an option that takes a value.
TEST(CliOptions, BashCompletionOffersTheTablesOptions) {
  // The completion script is found relative to the fixtures folder.
  std::ifstream file(std::string(PICUPLOAD_FIXTURES) +
                     "/../../packaging/picupload-cli.bash-completion");
  ASSERT_TRUE(file) << "the completion script is missing";
  // Reads the whole script into one string.
  const std::string script{std::istreambuf_iterator<char>(file), {}};
  // Splits text at any of the separator characters into a set. Repeated words collapse, and
  // std::min turns a missing last separator (npos) into the text's end. For example, "-p|--port"
  // with " |" gives {"-p", "--port"}.
  const auto words = [](const std::string& text, const std::string& separators) {
    std::set<std::string> found;
    for (std::size_t start = text.find_first_not_of(separators); start != std::string::npos;) {
      const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
      found.insert(text.substr(start, end - start));
      start = text.find_first_not_of(separators, end);
    }
    return found;
  };
  // The parser's own lists: every spelling it accepts, and the options that take a value.
  const std::vector<std::string> spellings = OptionSpellings();
  const std::vector<std::string> valued = OptionsTakingValues();

  // What is offered for "-": compgen -W '...' after the test of $cur.
  const std::size_t offer = script.find("if [[ $cur == -* ]]");
  ASSERT_NE(offer, std::string::npos);
  const std::size_t listStart = script.find("compgen -W '", offer);
  ASSERT_NE(listStart, std::string::npos);
  const std::size_t wordsStart = listStart + std::string("compgen -W '").size();
  const std::string offered = script.substr(wordsStart, script.find('\'', wordsStart) - wordsStart);
  // Set equality fails on an option the script lacks and on one the parser does not know.
  EXPECT_EQ(words(offered, " \n"), std::set<std::string>(spellings.begin(), spellings.end()));

  // The patterns of "case $prev in": one per option that takes a value, so that its value is
  // never completed as a HEX file.
  const std::size_t caseStart = script.find("case $prev in");
  const std::size_t caseEnd = script.find("esac", caseStart);
  ASSERT_NE(caseStart, std::string::npos);
  ASSERT_NE(caseEnd, std::string::npos);
  std::set<std::string> patterns;
  std::istringstream cases(script.substr(caseStart, caseEnd - caseStart));
  for (std::string text; std::getline(cases, text);) {
    const std::size_t first = text.find_first_not_of(' ');
    // Only lines whose first non-space character is '-' and whose last character is ')' are option
    // patterns. The catch-all and the command lines are skipped.
    if (first == std::string::npos || text[first] != '-' || text.back() != ')') continue;
    // The pattern without its ')' is split on spaces and '|'. For example, "  -p|--port)" adds -p
    // and --port.
    patterns.merge(words(text.substr(first, text.size() - first - 1), " |"));
  }
  EXPECT_EQ(patterns, std::set<std::string>(valued.begin(), valued.end()));

  // --reset completes the names the parser reads.
  const std::size_t reset = script.find("--reset)");
  ASSERT_NE(reset, std::string::npos);
  const std::size_t namesStart =
      script.find("compgen -W '", reset) + std::string("compgen -W '").size();
  const std::string names = script.substr(namesStart, script.find('\'', namesStart) - namesStart);
  std::set<std::string> lines;
  for (const ResetLine line : {ResetLine::kDtr, ResetLine::kRts, ResetLine::kNone})
    lines.insert(std::string(ResetLineName(line)));
  EXPECT_EQ(words(names, " "), lines);
}

// The value readers of the command line and of the settings file: the same bounds and names,
// each source in its own spelling.
TEST(BoardValues, CountsAndLinesReadInEachSpelling) {
  struct Case {
    const char* text;
    ValueSpelling spelling;
    std::optional<int> frameWords;
    std::optional<int> resetEvery;
  };
  constexpr auto kCommandLine = ValueSpelling::kCommandLine;
  constexpr auto kFile = ValueSpelling::kSettingsFile;
  const Case cases[] = {
      {"8", kCommandLine, 8, 8},
      {"127", kCommandLine, 127, std::nullopt},
      {"0", kCommandLine, std::nullopt, 0},
      {"100", kCommandLine, 100, 100},
      {"101", kCommandLine, 101, std::nullopt},
      // More digits than the highest count: not a count, whatever their value.
      {"0008", kCommandLine, std::nullopt, std::nullopt},
      {"008", kCommandLine, 8, 8},
      // Read whole: std::stoi would take these.
      {" 8", kCommandLine, std::nullopt, std::nullopt},
      {"+8", kCommandLine, std::nullopt, std::nullopt},
      {"8 ", kCommandLine, std::nullopt, std::nullopt},
      {"0x10", kCommandLine, std::nullopt, std::nullopt},
      {"", kCommandLine, std::nullopt, std::nullopt},
      // The settings file writes its integers with a sign or in hexadecimal.
      {"0x10", kFile, 16, 16},
      {"$7F", kFile, 127, std::nullopt},
      {"+8", kFile, 8, 8},
      {"-1", kFile, std::nullopt, std::nullopt},
      {"16 words", kFile, std::nullopt, std::nullopt},
      {"$FFFFFFFF", kFile, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The spelling is printed as its enum's integer, with the text in quotes so spaces show.
    SCOPED_TRACE(testing::Message() << "'" << c.text << "' " << static_cast<int>(c.spelling));
    EXPECT_EQ(ReadCount(c.text, kFrameWordsBounds, c.spelling), c.frameWords);
    EXPECT_EQ(ReadCount(c.text, kResetEveryBounds, c.spelling), c.resetEvery);
  }
  EXPECT_EQ(ReadResetLine("dtr", kCommandLine), ResetLine::kDtr);
  EXPECT_EQ(ReadResetLine("none", kCommandLine), ResetLine::kNone);
  // The command line takes the exact lower-case names only; the settings file takes any case.
  EXPECT_EQ(ReadResetLine("RTS", kCommandLine), std::nullopt) << "the command line is exact";
  EXPECT_EQ(ReadResetLine("RTS", kFile), ResetLine::kRts) << "the file's names have any case";
  EXPECT_EQ(ReadResetLine("cts", kFile), std::nullopt);
  // The refusal message is built from the option's name, the bounds' takes text and the rejected
  // value in quotes.
  EXPECT_EQ(ValueRefusedText("--frame-words", kFrameWordsBounds.takes, "7"),
            "--frame-words takes a number of words from 8 to 127, not '7'");
}

// A strategy pulses its line the way round the circuit wants, for the pulse's length, and
// says so.
TEST(BoardValues, AResetStrategyPulsesAndDescribesItself) {
  struct Case {
    ResetStrategy strategy;
    std::vector<std::string> pulse;
    std::string description;
  };
  const Case cases[] = {
      {{ResetLine::kNone, false}, {}, "no reset line"},
      {{ResetLine::kNone, true}, {}, "no reset line"},
      {{ResetLine::kDtr, false}, {"DTR+", "50 ms", "DTR-"}, "the DTR line"},
      {{ResetLine::kRts, true}, {"RTS-", "50 ms", "RTS+"}, "the RTS line, inverted"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pulse;
    // Both callbacks append to one list, so the order of line changes and waits is checked along
    // with their values.
    c.strategy.Pulse(
        [&](ResetLine line, bool asserted) {
          pulse.push_back(std::string(ResetLineSignal(line)) + (asserted ? "+" : "-"));
        },
        [&](std::chrono::milliseconds wait) {
          pulse.push_back(std::to_string(wait.count()) + " ms");
        });
    EXPECT_EQ(pulse, c.pulse) << c.description;
    EXPECT_EQ(c.strategy.Description(), c.description);
  }
}

// One refused command line, with the message its exception must carry.
struct UsageError {
  const char* name;
  std::vector<const char*> args;
  std::string message;  // printed after "picupload-cli: "
};
// gtest prints a failing parameter through PrintTo, so a failure shows the case's name rather than
// a dump of its fields.
void PrintTo(const UsageError& c, std::ostream* os) {
  *os << c.name;
}

class CliUsage : public testing::TestWithParam<UsageError> {};

TEST_P(CliUsage, IsRefusedWithItsReason) {
  // Parse must throw std::invalid_argument carrying this case's message.
  EXPECT_THROW_MSG(Parse(GetParam().args), std::invalid_argument, GetParam().message);
}

// The last argument names each instance after its name field. gtest needs these names to be unique
// and made only of letters, digits and underscores, so every new case needs a new name of that
// form.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    testing::Values(
        UsageError{"NoArguments", {}, "no HEX file given"},
        UsageError{
            "PortZero", {"--port", "0", "fw.hex"}, "--port takes a number from 1 to 255, not '0'"},
        UsageError{"PortAbove255",
                   {"--port", "256", "fw.hex"},
                   "--port takes a number from 1 to 255, not '256'"},
        UsageError{"PortNotANumber",
                   {"--port", "3x", "fw.hex"},
                   "--port takes a number from 1 to 255, not '3x'"},
        UsageError{"PortWithoutValue", {"--port"}, "--port needs a value"},
        UsageError{"PortAndDevice",
                   {"--port", "3", "--device", "/dev/x", "fw.hex"},
                   "--port and --device exclude each other"},
        UsageError{"EmptyDevice", {"--device", "", "fw.hex"}, "--device needs a path"},
        UsageError{"ListAndDryRun",
                   {"--list", "--dry-run", "fw.hex"},
                   "--list and --dry-run exclude each other"},
        UsageError{"UnknownOption", {"--frobnicate", "fw.hex"}, "unknown option --frobnicate"},
        // Other flashers' habits get the option that does what was meant.
        UsageError{"DevicePathAsPort",
                   {"-p", "/dev/ttyUSB0", "fw.hex"},
                   "--port takes a number from 1 to 255, not '/dev/ttyUSB0'; to open a device by "
                   "its name, give --device /dev/ttyUSB0"},
        UsageError{"ComNameAsPort",
                   {"--port", "COM3", "fw.hex"},
                   "--port takes a number from 1 to 255, not 'COM3'; for COM3 give --port 3"},
        UsageError{"CapitalP",
                   {"-P", "/dev/ttyUSB0", "fw.hex"},
                   "unknown option -P; give -p N for a port number or -d PATH for a device"},
        UsageError{"Baud",
                   {"--baud", "57600", "fw.hex"},
                   "unknown option --baud; the bootloader's speed is fixed at 115200 baud, which "
                   "picupload-cli always uses (--monitor=BAUD sets the speed to listen to the "
                   "program at)"},
        UsageError{"BaudAfterB",
                   {"-b", "115200", "fw.hex"},
                   "one HEX file is expected; -b is --bluetooth here, and the bootloader's speed "
                   "is fixed at 115200 baud, which picupload-cli always uses (--monitor=BAUD sets "
                   "the speed to listen to the program at)"},
        // Would fall back to the default log and overwrite it unasked.
        UsageError{"EmptyLog", {"--log", "", "fw.hex"}, "--log needs a path"},
        UsageError{"TwoFiles", {"a.hex", "b.hex"}, "one HEX file is expected"},
        UsageError{"TwoFilesAfterDashDash", {"--", "a.hex", "b.hex"}, "one HEX file is expected"},
        // A count of what?
        UsageError{"CountWithoutRepeat", {"--count", "2", "fw.hex"}, "--count needs --repeat"},
        UsageError{"CountOfNoBoard",
                   {"--repeat", "--count", "0", "fw.hex"},
                   "--count takes a number of boards from 1 to 9999, not '0'"},
        UsageError{"CountAbove9999",
                   {"--repeat", "--count", "10000", "fw.hex"},
                   "--count takes a number of boards from 1 to 9999, not '10000'"},
        UsageError{"CountNotANumber",
                   {"--repeat", "--count", "x", "fw.hex"},
                   "--count takes a number of boards from 1 to 9999, not 'x'"},
        UsageError{"CountWithoutValue", {"--repeat", "fw.hex", "--count"}, "--count needs a value"},
        // Nothing is uploaded by a listing or a dry run.
        UsageError{"RepeatWithList",
                   {"--repeat", "--list", "fw.hex"},
                   "--repeat goes with an upload, not with --list"},
        UsageError{"RepeatWithDryRun",
                   {"--repeat", "--dry-run", "fw.hex"},
                   "--repeat goes with an upload, not with --dry-run"},
        // Boards side by side, not in turn.
        UsageError{"RepeatOnTwoPorts",
                   {"--repeat", "--port", "3", "--port", "4", "fw.hex"},
                   "--repeat flashes boards one after another on one port; give one --port or "
                   "--device"},
        // The port would never come back.
        UsageError{"RepeatWithMonitor",
                   {"--repeat", "--monitor", "fw.hex"},
                   "--repeat and --monitor exclude each other"},
        // Fewer words than a merged frame takes, more than the count byte holds.
        UsageError{"FrameWordsBelow8",
                   {"--frame-words", "7", "fw.hex"},
                   "--frame-words takes a number of words from 8 to 127, not '7'"},
        UsageError{"FrameWordsAbove127",
                   {"--frame-words", "128", "fw.hex"},
                   "--frame-words takes a number of words from 8 to 127, not '128'"},
        UsageError{"FrameWordsZero",
                   {"--frame-words", "0", "fw.hex"},
                   "--frame-words takes a number of words from 8 to 127, not '0'"},
        UsageError{"FrameWordsNegative",
                   {"--frame-words", "-8", "fw.hex"},
                   "--frame-words takes a number of words from 8 to 127, not '-8'"},
        UsageError{"FrameWordsWithTextAfter",
                   {"--frame-words", "12x", "fw.hex"},
                   "--frame-words takes a number of words from 8 to 127, not '12x'"},
        UsageError{"FrameWordsEmpty",
                   {"--frame-words", "", "fw.hex"},
                   "--frame-words takes a number of words from 8 to 127, not ''"},
        // More digits than any count in range.
        UsageError{"FrameWordsLeadingZeros",
                   {"--frame-words", "00000008", "fw.hex"},
                   "--frame-words takes a number of words from 8 to 127, not '00000008'"},
        UsageError{
            "FrameWordsWithoutValue", {"fw.hex", "--frame-words"}, "--frame-words needs a value"},
        // Values are read whole: std::stoi would have taken these as 3.
        UsageError{"PortWithSpace",
                   {"--port", " 3", "fw.hex"},
                   "--port takes a number from 1 to 255, not ' 3'"},
        UsageError{"PortWithPlus",
                   {"--port=+3", "fw.hex"},
                   "--port takes a number from 1 to 255, not '+3'"},
        UsageError{"ShortPortWithoutValue", {"fw.hex", "-p"}, "--port needs a value"},
        UsageError{"EqualsWithNothing", {"--port=", "fw.hex"}, "--port needs a value"},
        // The next option is no value: "--log --quiet" would write a log named --quiet.
        UsageError{"LogFollowedByOption", {"--log", "--quiet", "fw.hex"}, "--log needs a value"},
        UsageError{"FlagWithValue", {"--list=yes", "fw.hex"}, "--list takes no value"},
        UsageError{"UnknownShortOption", {"-x", "fw.hex"}, "unknown option -x"},
        UsageError{"UnknownInAGroup", {"-qz", "fw.hex"}, "unknown option -z"},
        // Twice the same listing is not two listings that exclude each other.
        UsageError{"ListTwice", {"--list", "--list", "fw.hex"}, "--list is given twice"},
        UsageError{"LogTwice", {"--log", "a.log", "--log=b.log", "fw.hex"}, "--log is given twice"},
        // A flag takes effect once: given twice, the line is not what its writer meant.
        UsageError{"QuietTwice", {"-q", "-q", "fw.hex"}, "--quiet is given twice"},
        UsageError{"QuietTwiceInAGroup", {"-qyq", "fw.hex"}, "--quiet is given twice"},
        UsageError{"YesInBothSpellings", {"-y", "fw.hex", "--yes"}, "--yes is given twice"},
        UsageError{"EraseBootloaderTwice",
                   {"--erase-bootloader", "--erase-bootloader", "fw.hex"},
                   "--erase-bootloader is given twice"},
        UsageError{"JsonTwice", {"--json", "fw.hex", "--json"}, "--json is given twice"},
        UsageError{"ResetInvertTwice",
                   {"--reset", "dtr", "--reset-invert", "--reset-invert", "fw.hex"},
                   "--reset-invert is given twice"},
        UsageError{"RepeatTwice", {"--repeat", "--repeat", "fw.hex"}, "--repeat is given twice"},
        UsageError{
            "ListPortsTwice", {"--list-ports", "--list-ports"}, "--list-ports is given twice"},
        UsageError{"ListPortsWithAnotherListing",
                   {"--list-ports", "--dry-run"},
                   "--list-ports takes no HEX file and no other listing"},
        UsageError{"ListPortsAfterAnotherListing",
                   {"--list", "--list-ports"},
                   "--list-ports takes no HEX file and no other listing"},
        UsageError{"TraceWithList",
                   {"--list", "--trace", "fw.hex"},
                   "--trace watches an upload's port; listings open none"},
        UsageError{"TraceOnTwoBoards",
                   {"--trace", "-d", "/dev/a", "-d", "/dev/b", "fw.hex"},
                   "--trace watches one board; give one --port or --device"},
        UsageError{"MonitorNotABaud",
                   {"--monitor", "abc", "fw.hex"},
                   "--monitor takes a baud rate such as 9600 or 115200, not 'abc'"},
        UsageError{"MonitorBaudWithText",
                   {"--monitor=96x00", "fw.hex"},
                   "--monitor takes a baud rate such as 9600 or 115200, not '96x00'"},
        // A listing opens no port and writes no log: silently ignoring these would mislead.
        UsageError{"LogWithList",
                   {"--list", "--log", "x.log", "fw.hex"},
                   "--log goes with an upload, not with --list"},
        UsageError{"WaitPortWithDryRun",
                   {"--wait-port", "5", "--dry-run", "fw.hex"},
                   "--wait-port goes with an upload, not with --dry-run"},
        UsageError{"ResetWithList",
                   {"--reset", "dtr", "--list", "fw.hex"},
                   "--reset goes with an upload, not with --list"},
        UsageError{"MonitorWithDryRun",
                   {"--dry-run", "--monitor", "fw.hex"},
                   "--monitor goes with an upload, not with --dry-run"},
        // Without a line to pulse, --run would leave the board waiting for a power cycle while
        // the user expects its program to start.
        UsageError{"RunWithoutReset",
                   {"--run", "fw.hex"},
                   "--run needs --reset dtr or --reset rts: without a reset line wired to the "
                   "board, switch it off and on to start the new program"},
        UsageError{"RunWithResetNone",
                   {"--reset", "none", "--run", "fw.hex"},
                   "--run needs --reset dtr or --reset rts: without a reset line wired to the "
                   "board, switch it off and on to start the new program"},
        // A started board answers no poll: it would be taken for gone and flashed again.
        UsageError{"RunBoardAfterBoard",
                   {"--reset", "dtr", "--run", "--repeat", "fw.hex"},
                   "--repeat and --run exclude each other: a board whose new program runs no "
                   "longer answers the polls that tell it is still connected, so it would be "
                   "flashed again as the next board"},
        UsageError{"RunWithDryRun",
                   {"--reset", "dtr", "--run", "--dry-run", "fw.hex"},
                   "--reset goes with an upload, not with --dry-run"},
        UsageError{
            "RunTwice", {"--reset", "rts", "--run", "--run", "fw.hex"}, "--run is given twice"},
        UsageError{"LogWithListPorts",
                   {"--list-ports", "--log", "x.log"},
                   "--log goes with an upload, not with --list-ports"},
        UsageError{"WaitPortOnTwoBoards",
                   {"--wait-port", "5", "-p", "3", "-p", "4", "fw.hex"},
                   "--wait-port waits for one board; give one --port or --device"}),
    [](const testing::TestParamInfo<UsageError>& p) { return p.param.name; });

// The entries are an address, two bytes, a flag and a count. The listing prints address and word,
// adds "(n)" only for flagged entries, and always ends with the checksum line.
TEST(Listing, ShowsEveryEntryKeyCountsAndTheChecksum) {
  const image::CodeTable table = {
      {0x0004, 0x00, 0x09, true, 2}, {0x0005, 0x3F, 0xFF, false, 0}, {0x1FA0, 0x3F, 0xFF, true, 1}};
  EXPECT_EQ(ListingText(table), "0004 0009 (2)\n0005 3FFF\n1FA0 3FFF (1)\nchecksum 0x0285\n");
  // The dry run prints the frames that would be sent, then the same checksum line as the listing.
  EXPECT_EQ(DryRunText(table, true), " $00 $04 $04 $09 $00 $FF $3F $B1\nchecksum 0x0285\n");
  // With merging the table goes out as one frame, and without it as two.
  EXPECT_EQ(FrameCount(table, true), 1u);
  EXPECT_EQ(FrameCount(table, false), 2u);
  // An empty table still gets a checksum line, with the value zero.
  EXPECT_EQ(ChecksumLine({}), "checksum 0x0000\n");
}

// The arguments are percent, frames done, frame total, seconds and bar width. 50% of a 10-wide bar
// fills 5 cells, the percent is right-aligned in three characters, and 1.25 s prints as 1.2 s.
TEST(ProgressBar, FillsInProportion) {
  EXPECT_EQ(ProgressBarText(0, 0, 4, 0.0, 10), "[----------]   0%  0/4 frames  0.0 s");
  EXPECT_EQ(ProgressBarText(50, 2, 4, 1.25, 10), "[#####-----]  50%  2/4 frames  1.2 s");
  EXPECT_EQ(ProgressBarText(100, 4, 4, 2.0, 10), "[##########] 100%  4/4 frames  2.0 s");
}

// What a ConsoleHost wrote, from a temporary file standing in for the terminal.
class HostOutput {
 public:
  // std::tmpfile gives a file that std::fclose, run as the deleter, closes and removes when the
  // HostOutput is destroyed.
  HostOutput() : file_(std::tmpfile(), &std::fclose) {}
  std::FILE* File() const { return file_.get(); }
  // Flushes what the host wrote, rewinds and reads to the end. Because it rewinds each time, it
  // can be called more than once.
  std::string Text() const {
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string text;
    for (int ch; (ch = std::fgetc(file_.get())) != EOF;) text += static_cast<char>(ch);
    return text;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

TEST(ConsoleHost, TheLastBarOfASuccessfulUploadSaysAllFramesAndHundredPercent) {
  // Three frames of a 9-entry table report 33, 67 and then 89 (8/9), never 100.
  struct Case {
    ConsoleHost::Style style;
    std::string outcome;
    std::string lastLine;  // without its elapsed time
  };
  const Case cases[] = {
      {ConsoleHost::Style::kTerminal, support::kSuccessBox,
       "\r\033[K[##############################] 100%  3/3 frames"},
      {ConsoleHost::Style::kPlain, support::kSuccessBox,
       "[##############################] 100%  3/3 frames"},
      // A failure leaves the bar where the chip stopped.
      {ConsoleHost::Style::kTerminal, "Code Frame error at 0x0010 !!",
       "\r\033[K[##########################----]  89%  3/3 frames"},
      {ConsoleHost::Style::kPlain, "Code Frame error at 0x0010 !!",
       "[##########################----]  89%  3/3 frames"},
  };
  for (const Case& c : cases) {
    HostOutput output;
    // The frame total is 3, the same total each FrameAcknowledged call passes.
    ConsoleHost host(output.File(), c.style, 3);
    host.Detected();
    std::size_t frame = 0;
    // Frames 1 to 3 are acknowledged with the percentages a 9-entry table gives.
    for (const int percent : {33, 67, 89}) host.FrameAcknowledged(++frame, 3, 0, percent);
    link::Outcome outcome;
    outcome.result =
        c.outcome == support::kSuccessBox ? link::Result::kSucceeded : link::Result::kFailed;
    outcome.message = c.outcome;
    host.Finished(outcome);
    const std::string text = output.Text();
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n') << "the bar's line is closed";
    // The terminal style redraws the bar in place after "\r\033[K", so the last line starts at the
    // last '\r'. The plain style starts after the last '\n' before the closing one; the search
    // starts at size()-2 to skip that closing newline.
    const std::size_t lineStart =
        text.find_last_of(c.style == ConsoleHost::Style::kTerminal ? '\r' : '\n', text.size() - 2);
    ASSERT_NE(lineStart, std::string::npos) << text;
    const std::string lastLine =
        text.substr(c.style == ConsoleHost::Style::kTerminal ? lineStart : lineStart + 1);
    // Only the prefix is compared, because the elapsed time after it varies from run to run.
    EXPECT_EQ(lastLine.substr(0, c.lastLine.size()), c.lastLine) << text;
  }
}

// EscapeControls writes control bytes and bytes that are not valid UTF-8 as \xHH, one per byte. C1
// controls are escaped even when encoded as valid UTF-8. Printable UTF-8 and backslashes pass
// through unchanged.
TEST(ConsoleText, EscapesEveryControlCharacterAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"C:\\fw\\blink.hex", "C:\\fw\\blink.hex"},  // Windows paths keep their backslashes
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8C.hex",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8C.hex"},  // UTF-8 text is printable
      // clear screen, then a retitle ended by BEL
      {"a\x1B[2J\x1B]0;pwned\x07.hex", "a\\x1B[2J\\x1B]0;pwned\\x07.hex"},
      {"line\nbreak\rtab\tdel\x7F", "line\\x0Abreak\\x0Dtab\\x09del\\x7F"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\xC2\\x9B2J"},               // U+009B, the one-character CSI
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // U+00A0 is printable
      {"lone\x9B"
       "2J",
       "lone\\x9B2J"},                             // CSI in an 8-bit terminal
      {"latin1 \xE9t\xE9", "latin1 \\xE9t\\xE9"},  // not UTF-8: shown byte by byte
      {"cut \xE2\x82", "cut \\xE2\\x82"},          // a sequence the name ends in
      {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"", ""},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(EscapeControls(name), shown) << shown;
}

// After trimming surrounding spaces and a trailing '\r', only y or yes in any case count as yes.
// Empty input, other words and anything added to them count as no.
TEST(ConsoleText, OnlyAnExplicitYesSaysYes) {
  for (const char* yes : {"y", "Y", "yes", "YES", "Yes", " y ", "yes\r"})
    EXPECT_TRUE(IsExplicitYes(yes)) << yes;
  for (const char* no : {"", " ", "n", "N", "no", "non", "o", "oui", "ye", "yess", "y y", "yes!"})
    EXPECT_FALSE(IsExplicitYes(no)) << no;
}

// FailureText prints the outcome, then the detail and hint on lines of their own if they are not
// empty. Names in all three are escaped, so a device or log name cannot drive the terminal.
TEST(ConsoleText, FailureLinesKeepTheOutcomeAndEscapeNames) {
  EXPECT_EQ(FailureText("Boot loader not ready ?!", "", ""), "Boot loader not ready ?!\n");
  EXPECT_EQ(
      FailureText("Disk full", "while writing the upload log /x/t\x1B[2J.log: upload again", ""),
      "Disk full\nwhile writing the upload log /x/t\\x1B[2J.log: upload again\n");
  EXPECT_EQ(
      FailureText(
          "Unable to open COM PORT #/dev/x\x1B[2J !!", "",
          link::PortHint(std::make_error_code(std::errc::inappropriate_io_control_operation),
                         "/dev/x\x1B[2J")),
      "Unable to open COM PORT #/dev/x\\x1B[2J !!\nhint: /dev/x\\x1B[2J is not a serial port\n");
  // A permission error names the device, escaped, and tells how to join the group that owns it.
  EXPECT_EQ(link::PortHint(std::make_error_code(std::errc::permission_denied), "/dev/tty\x07"),
            "hint: permission denied on /dev/tty\\x07; join the group that owns it (see ls -l "
            "/dev/tty\\x07, often dialout: sudo usermod -aG dialout $USER) and log in again");
  // An error with no known remedy gives an empty hint, and FailureText then adds no hint line.
  EXPECT_EQ(link::PortHint(std::make_error_code(std::errc::io_error), "/dev/ttyUSB0"), "");
}

}  // namespace
}  // namespace picupload::cli
