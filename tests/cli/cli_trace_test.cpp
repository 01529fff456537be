// picupload-cli's --trace against the chip simulator, and listings whose output cannot be
// written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "picupload_version.h"
#include "sim/simulator.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace picupload {
namespace {

using support::ReadText;
using support::RunProcess;
using support::TempDir;

const std::string kCli = PICUPLOAD_CLI;

std::string Fixture(const std::string& name) {
  return std::string(PICUPLOAD_FIXTURES) + "/" + name;
}

struct TraceEntry {
  double seconds = 0;
  std::string device;
  std::string event;
};

// Lines of the form "  0.104512 /dev/pts/3 > C1"; a line of any other form fails the test.
// (Parsed by hand: GCC 12's <regex> trips -Wmaybe-uninitialized in optimised sanitizer builds.)
bool ParseTraceLine(const std::string& line, TraceEntry& entry) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  const std::size_t afterTime = line.find(' ', start);
  const std::size_t point = line.find('.', start);
  if (afterTime == std::string::npos || point == std::string::npos || point > afterTime)
    return false;
  const std::string time = line.substr(start, afterTime - start);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < time.size(); ++i) {
    if (i != point - start && !isDigit(time[i])) return false;
  }
  if (point == start || afterTime - point - 1 != 6) return false;
  const std::size_t afterDevice = line.find(' ', afterTime + 1);
  if (afterDevice == std::string::npos || afterDevice == afterTime + 1 ||
      afterDevice + 1 >= line.size()) {
    return false;
  }
  entry.seconds = std::stod(time);
  entry.device = line.substr(afterTime + 1, afterDevice - afterTime - 1);
  entry.event = line.substr(afterDevice + 1);
  return true;
}

std::vector<TraceEntry> ParseTrace(const std::string& text) {
  std::vector<TraceEntry> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    TraceEntry entry;
    if (!ParseTraceLine(line, entry)) {
      ADD_FAILURE() << "not a trace line: \"" << line << "\"";
      continue;
    }
    entries.push_back(entry);
  }
  return entries;
}

// " $00 $10 $04" (a frame's line in the upload log) as "00 10 04".
std::string FrameBytes(const std::string& logLine) {
  std::istringstream fields(logLine);
  std::string bytes;
  for (std::string field; fields >> field;) {
    if (!bytes.empty()) bytes += ' ';
    bytes += field.substr(1);
  }
  return bytes;
}

TEST(CliTrace, EveryByteSentAndReceivedGoesToStandardErrorInOrder) {
  picboot::SimOptions options;
  options.answerOn = 2;
  picboot::Simulator sim(options);
  TempDir dir;
  const auto log = dir / "test.log";
  const auto result = RunProcess({kCli, "--device", sim.SlavePath(), "--quiet", "--trace", "--log",
                                  log.string(), Fixture("blink.inhx32.hex")});
  ASSERT_EQ(result.status, 0) << result.err;
  // The trace is beside the outcome, never in it.
  EXPECT_EQ(result.out, "Programmation complete and successful, please do OFF/ON cycle !!\n");

  const std::vector<TraceEntry> trace = ParseTrace(result.err);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front().event, "open");
  EXPECT_EQ(trace.back().event, "close");
  std::vector<std::string> writes, arrivals;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    EXPECT_EQ(trace[i].device, sim.SlavePath()) << "line " << i;
    if (i > 0) {
      EXPECT_GE(trace[i].seconds, trace[i - 1].seconds) << "line " << i;
    }
    const std::string& event = trace[i].event;
    if (event.starts_with("> ")) writes.push_back(event);
    // Reads that brought bytes; the silent ones say "< (timed out, 0 of n)".
    if (event.starts_with("< ") && !event.starts_with("< (")) arrivals.push_back(event);
  }

  // The opening frame, the unanswered poll and the answered one, then blink's five frames, one
  // per record of program memory in tests/fixtures/blink.inhx32.hex: the word address high and
  // low (the record's byte address halved), twice the words, the record's data bytes as the
  // file holds them (each word low byte first), and the byte that brings the frame's sum to 0.
  // The configuration word (0x2007) and the EEPROM data (0x2100) are not sent.
  const std::vector<std::string> kBlinkFrames = {
      // :10000000 goto start, nop x3, retfie, bsf STATUS,RP0, clrf TRISB, bcf STATUS,RP0
      "00 00 10 05 28 00 00 00 00 00 00 09 00 83 16 86 01 83 12 05",
      // :10001000 at word 0x0008: clrf PORTB ... movlw 0xFF
      "00 08 10 86 01 01 30 86 06 0D 20 09 28 FF 30 A0 00 FF 30 48",
      // :0C002000 at word 0x0010: six words, the end of the delay loop
      "00 10 0C A1 00 A1 0B 11 28 A0 0B 0F 28 08 00 74",
      // :10020000 at word 0x0100: the table, addwf PCL,F then retlw 'P' 'I' 'C' '1' '6' 'F' '8'
      "01 00 10 82 07 50 34 49 34 43 34 31 34 36 34 46 34 38 34 39",
      // :06021000 at word 0x0108: retlw '7' '6' 'A'
      "01 08 06 37 34 36 34 41 34 A7",
  };
  std::vector<std::string> expectedWrites = {"> 1D 02 1C 3B", "> C1", "> C1"};
  for (const std::string& frame : kBlinkFrames) expectedWrites.push_back("> " + frame);
  EXPECT_EQ(writes, expectedWrites);
  // The upload log holds the same frames, and the "OK" that ends it.
  std::vector<std::string> logged;
  std::istringstream logLines(ReadText(log));
  for (std::string line; std::getline(logLines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != "OK") logged.push_back(FrameBytes(line));
  }
  EXPECT_EQ(logged, kBlinkFrames);
  // The bootloader's "1K", then one "K" for each of the five frames.
  EXPECT_EQ(arrivals,
            (std::vector<std::string>{"< 31 4B", "< 4B", "< 4B", "< 4B", "< 4B", "< 4B"}));
  // The first poll went unanswered: its read is shown although it brought nothing.
  EXPECT_THAT(result.err, testing::HasSubstr(" < (timed out, 0 of 2)\n"));
}

// Nothing to watch: a listing opens no port, and the lines of several boards would interleave.
TEST(CliTrace, RefusedWhereThereIsNoSinglePortToWatch) {
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
  };
  const std::string file = Fixture("blink.inhx32.hex");
  const Case cases[] = {
      {{"--trace", "--list", file}, "--trace watches an upload's port; listings open none"},
      {{"--dry-run", "--trace", file}, "--trace watches an upload's port; listings open none"},
      {{"--trace", "--list-ports"}, "--trace watches an upload's port; listings open none"},
      {{"--trace", "--device", "/dev/a", "--device", "/dev/b", file},
       "--trace watches one board; give one --port or --device"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = RunProcess(argv);
    EXPECT_EQ(result.status, 2) << c.reason;
    EXPECT_EQ(result.err, "picupload-cli: " + c.reason + "\nTry 'picupload-cli --help'.\n");
    EXPECT_EQ(result.out, "");
  }
}

// A listing cut short by its output is not a success: the reason is on standard error.
TEST(CliOutput, ListingsThatCannotBeWrittenFailWithTheReason) {
  const std::vector<std::vector<std::string>> runs = {
      {"--list", Fixture("blink.inhx32.hex")},
      {"--dry-run", Fixture("blink.inhx32.hex")},
      {"--help"},
      {"--version"},
  };
  for (const auto& arguments : runs) {
    std::string command = "exec '" + kCli + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += " >/dev/full";
    const auto result = RunProcess({"/bin/sh", "-c", command});
    EXPECT_EQ(result.status, 1) << command;
    // The listings of blink say first, on standard error, what they leave out.
    const std::string note = arguments.size() > 1 ? support::kBlinkNote : "";
    EXPECT_EQ(result.err,
              note + "picupload-cli: cannot write to standard output: No space left on device\n")
        << command;
  }
}

// A reader that stops early (| head) wanted no more: no message, and 141 as for a tool the signal
// ended, so that a script with pipefail still tells the cut listing from a whole one.
TEST(CliOutput, ListingsWhoseReaderLeavesEndQuietly) {
  // `true` has gone when the listing starts: every write to the pipe fails with EPIPE.
  const std::string script = "{ sleep 0.3; '" + kCli + "' --dry-run '" +
                             Fixture("blink.inhx32.hex") + "'; echo \"status $?\" >&2; } | true";
  const auto result = RunProcess({"/bin/bash", "-c", script});
  EXPECT_EQ(result.err, support::kBlinkNote + "status 141\n");
}

TEST(CliOutput, VersionAsJson) {
  const auto result = RunProcess({kCli, "--version", "--json"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\"program\":\"picupload-cli\",\"version\":\"" PICUPLOAD_VERSION "\"}\n");
}

}  // namespace
}  // namespace picupload
