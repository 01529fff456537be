// picupload-cli --json: the events a script reads, checked one by one against the simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cli/json_events.h"
#include "sim/simulator.h"
#include "tests/cli/json_line.h"
#include "tests/cli/terminal_process.h"
#include "tests/support/fixture_notes.h"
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
using support::RunProcess;
using support::TempDir;

// Runs the picupload CLI with --json against a simulated bootloader, parses its standard output
// into one JSON object per line, and compares each event with expected objects built by the
// helpers here. The first two tests call the escaper and the event builder directly; the rest
// spawn the CLI, through RunProcess or, for the monitor, a TerminalProcess that can be signalled.
// Fields that vary between runs (the time-left estimate and the end event's durations) are checked
// for kind and then erased by WithoutEstimate and EndWithoutTime, so the remaining objects can be
// compared whole.
const std::string kCli = PICUPLOAD_CLI;
const std::string kBlink = std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex";
// A reference to the shared success text, so the expected end message follows that one definition.
constexpr auto& kSuccess = support::kSuccessBox;

// Each expected string includes the surrounding quotes. Bytes that are not valid UTF-8 are
// expected as literal backslash-x hex text, which JSON escaping then doubles, so the output stays
// valid and the byte stays visible.
TEST(JsonString, EscapesWhatJsonForbidsAndKeepsUtf8) {
  struct Case {
    const char* fault;  // what the case guards against
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain text changed", "Ok, Bootloader detected !", "\"Ok, Bootloader detected !\""},
      {"quote ends the string early", "say \"1K\"", "\"say \\\"1K\\\"\""},
      {"backslash starts an escape", "\\\\.\\COM12", "\"\\\\\\\\.\\\\COM12\""},
      {"raw line end splits the event line", "a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {"other C0 control raw", std::string("\x01\x1b[2J", 5), "\"\\u0001\\u001b[2J\""},
      {"DEL raw", "\x7f", "\"\\u007f\""},
      {"UTF-8 mangled", "programmation \xC3\xA0 0x1FA0", "\"programmation \xC3\xA0 0x1FA0\""},
      {"C1 control raw (U+0085)", "\xC2\x85", "\"\\u0085\""},
      {"four-byte character mangled", "\xF0\x9F\x94\x8C", "\"\xF0\x9F\x94\x8C\""},
      {"invalid byte passed on", "caf\xE9.hex", "\"caf\\\\xE9.hex\""},
      {"cut sequence passed on", "\xC3", "\"\\\\xC3\""},
      {"overlong form passed on", "\xC0\xAF", "\"\\\\xC0\\\\xAF\""},
      {"surrogate passed on", "\xED\xA0\x80", "\"\\\\xED\\\\xA0\\\\x80\""},
  };
  // The fault text is streamed on failure, so a failing case names what it guards against.
  for (const Case& c : cases) EXPECT_EQ(cli::JsonString(c.text), c.json) << c.fault;
}

// Fields appear in call order. TextOrNull turns an empty string into null. Seconds keeps three
// decimals, so 2.0005 becomes 2.001. Line ends the event with a newline.
TEST(JsonEvent, FieldsKeepTheirOrderAndKinds) {
  const std::string line = cli::JsonEvent("end")
                               .Flag("ok", false)
                               .Text("message", "Boot loader not ready ?!")
                               .TextOrNull("detail", "")
                               .Number("exit", 1)
                               .Seconds("seconds", 2.0005)
                               .Line();
  EXPECT_EQ(line,
            "{\"event\":\"end\",\"ok\":false,\"message\":\"Boot loader not ready ?!\","
            "\"detail\":null,\"exit\":1,\"seconds\":2.001}\n");
}

// The limit of 100 is the attempt limit the CLI is expected to report with every attempt.
JsonObject Attempt(int attempt) {
  return {
      {"event", JsonText("attempt")}, {"attempt", JsonNumber(attempt)}, {"limit", JsonNumber(100)}};
}
// Frames is fixed at 5, one per record of the blink fixture.
JsonObject Progress(int frame, int percent, const char* address) {
  return {{"event", JsonText("progress")},
          {"frame", JsonNumber(frame)},
          {"frames", JsonNumber(5)},
          {"percent", JsonNumber(percent)},
          {"address", JsonText(address)}};
}
const JsonObject kDetected = {{"event", JsonText("detected")}};
const JsonObject kBlinkNoteEvent = {{"event", JsonText("note")},
                                    {"text", JsonText(support::kBlinkNoteText)}};
// What follows "Code Frame error at 0x.... !!" when the chip answered "N".
const std::string kRefusedFrameDetail =
    "the chip answered \"N\" instead of \"K\", refusing this frame (it arrived damaged, or asks "
    "for a write the bootloader will not make); the chip is partly programmed; upload again";
// With the device given by option, the number, by_id and product fields are expected null and
// chosen_by is "option".
JsonObject PortEvent(const std::string& device, const std::string& text) {
  return {{"event", JsonText("port")},    {"number", JsonNull()},
          {"device", JsonText(device)},   {"by_id", JsonNull()},
          {"product", JsonNull()},        {"chosen_by", JsonText("option")},
          {"bluetooth", JsonFlag(false)}, {"text", JsonText(text)}};
}

// A progress event but its estimate of the time left, which is checked apart: a number of
// seconds, 0 once the last frame is acknowledged. Other events are returned as they are.
JsonObject WithoutEstimate(JsonObject event, bool lastFrame) {
  if (event["event"] != JsonText("progress")) return event;
  // The estimate must be a JSON number; its text is the number exactly as printed, which is why
  // the sign check below reads the first character.
  EXPECT_EQ(event["eta_s"].kind, JsonValue::Kind::kNumber) << "no time left in a progress event";
  const std::string& left = event["eta_s"].text;
  EXPECT_NE(left.front(), '-') << left;
  if (lastFrame) {
    // The exact printed text is required here, not just a zero value.
    EXPECT_EQ(left, "0.000");
  }
  // Erased only after the checks, so the comparison that follows ignores the estimate.
  event.erase("eta_s");
  return event;
}

// The end event but its time, which is checked apart.
JsonObject EndWithoutTime(JsonObject end) {
  // Both durations must be present as numbers before they are removed.
  for (const char* key : {"seconds", "upload_seconds"}) {
    EXPECT_EQ(end[key].kind, JsonValue::Kind::kNumber) << key;
    end.erase(key);
  }
  return end;
}

// blink.inhx32.hex: 33 words in records at 0x0000 (8 words), 0x0008 (8), 0x0010 (6), 0x0100 (8)
// and 0x0108 (3); each frame reports its last word's index over 33, rounded.
TEST(CliJson, EveryEventOfAnUploadIsOneParsableLine) {
  struct Case {
    const char* fault;
    picboot::SimOptions sim;
    std::vector<JsonObject> events;  // all but the end
    bool ok;
    std::string message;
    int exit;
    const char* reason;  // null on a success
    int frames, words;   // what the chip acknowledged
  };
  // The simulator answers only on the third attempt, so three attempt events precede the detected
  // event.
  picboot::SimOptions third;
  third.answerOn = 3;
  // The second frame is refused. Only frame 1 is reported as progress, and the error names 0x0008,
  // the second record's address, with 1 frame and its 8 words acknowledged.
  picboot::SimOptions nak;
  nak.nakFrame = 2;
  // Percentages use the zero-based index of each frame's last word: 7/33 is about 21.2, giving 21;
  // 15/33 gives 45; 21/33 gives 64; 29/33 gives 88; 32/33 gives 97.
  const Case cases[] = {
      {"a whole upload misreported",
       third,
       {Attempt(1), Attempt(2), Attempt(3), kDetected, Progress(1, 21, "0x0000"),
        Progress(2, 45, "0x0008"), Progress(3, 64, "0x0010"), Progress(4, 88, "0x0100"),
        Progress(5, 97, "0x0108")},
       true,
       kSuccess,
       0,
       nullptr,
       5,
       33},
      {"a refused frame reported as progress",
       nak,
       {Attempt(1), kDetected, Progress(1, 21, "0x0000")},
       false,
       "Code Frame error at 0x0008 !!",
       1,
       "frame-refused",
       1,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh simulator and temporary directory per case keep the sessions and logs from mixing.
    picboot::Simulator sim(c.sim);
    TempDir dir;
    const auto log = dir / "test.log";
    const auto result =
        RunProcess({kCli, "--json", "--device", sim.SlavePath(), "--log", log.string(), kBlink});
    EXPECT_EQ(result.status, c.exit);
    // In JSON mode nothing may go to stderr; every message must travel as an event.
    EXPECT_EQ(result.err, "") << "human text in JSON mode";
    std::vector<JsonObject> events;
    // Every line of output must parse, or the whole output is shown.
    ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
    // First what the file holds that is not written, then the port polled.
    ASSERT_GE(events.size(), 2u) << result.out;
    EXPECT_EQ(events[0], kBlinkNoteEvent);
    EXPECT_EQ(events[1], PortEvent(sim.SlavePath(), "polling " + sim.SlavePath() +
                                                        ": reset or switch on the board now"));
    // Drops the note and port events so that the remaining indices line up with c.events.
    events.erase(events.begin(), events.begin() + 2);
    // The extra event is the end, compared on its own below.
    ASSERT_EQ(events.size(), c.events.size() + 1) << result.out;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // Only a successful upload's final progress must show a zero estimate; the refused case ends
      // on frame 1, which still has time left.
      const bool lastFrame = c.ok && i + 1 == c.events.size();
      EXPECT_EQ(WithoutEstimate(events[i], lastFrame), c.events[i]) << "event " << i;
    }
    // The detail appears only on failure. The log path must echo the --log argument.
    const JsonObject end = {{"event", JsonText("end")},
                            {"ok", JsonFlag(c.ok)},
                            {"reason", c.reason ? JsonText(c.reason) : JsonNull()},
                            {"message", JsonText(c.message)},
                            {"detail", c.ok ? JsonNull() : JsonText(kRefusedFrameDetail)},
                            {"hint", JsonNull()},
                            {"exit", JsonNumber(c.exit)},
                            {"log", JsonText(log.string())},
                            {"frames", JsonNumber(c.frames)},
                            {"words", JsonNumber(c.words)}};
    EXPECT_EQ(EndWithoutTime(events.back()), end);
  }
}

// A device path that does not exist still yields the note and the port event before the single end
// event.
TEST(CliJson, FailuresBeforeTheUploadEndWithOneEvent) {
  TempDir dir;
  const auto missing = RunProcess({kCli, "--json", "--device", (dir / "none").string(), "--log",
                                   (dir / "test.log").string(), kBlink});
  EXPECT_EQ(missing.status, 1);
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(missing.out)) << missing.out;
  // The file's note and the port, then the one end.
  ASSERT_EQ(events.size(), 3u) << missing.out;
  EXPECT_EQ(events[0], kBlinkNoteEvent);
  EXPECT_EQ(events[1]["event"], JsonText("port"));
  EXPECT_EQ(events[2]["message"],
            JsonText("Unable to open COM PORT #" + (dir / "none").string() + " !!"));
  EXPECT_EQ(events[2]["exit"], JsonNumber(1));
  // The hint must be a string with no terminal prefix or line-wrap indentation, so scripts can use
  // the text directly.
  EXPECT_EQ(events[2]["hint"].kind, JsonValue::Kind::kString) << "the port hint is lost";
  EXPECT_THAT(events[2]["hint"].text, testing::StartsWith("no such device "))
      << "the terminal's prefix in a script's text";
  EXPECT_THAT(events[2]["hint"].text, testing::Not(testing::HasSubstr("\n ")))
      << "the terminal's indentation in a script's text";

  // Refused before any port opens: still one end event, with the reader's message.
  const auto rejected = RunProcess({kCli, "--json", "--device", (dir / "none").string(),
                                    std::string(PICUPLOAD_FIXTURES) + "/bootzone.inhx32.hex"});
  // Exit 2 separates a rejected file from a failed upload, which exits with 1.
  EXPECT_EQ(rejected.status, 2);
  ASSERT_NO_THROW(events = ParseJsonLines(rejected.out)) << rejected.out;
  ASSERT_EQ(events.size(), 1u) << rejected.out;
  EXPECT_EQ(events[0]["event"], JsonText("end"));
  EXPECT_EQ(events[0]["ok"], JsonFlag(false));
  EXPECT_EQ(events[0]["reason"], JsonText("rejected-file"));
  EXPECT_THAT(events[0]["message"].text, testing::StartsWith("Erreur fatale, code valide"));
  EXPECT_EQ(events[0]["exit"], JsonNumber(2));
}

TEST(CliJson, AResetLineThePortLacksIsANoteAndTheUploadGoesOn) {
  picboot::Simulator sim;
  TempDir dir;
  // The simulated port cannot assert RTS. The CLI is expected to note this and keep polling rather
  // than fail.
  const auto result = RunProcess({kCli, "--json", "--reset", "rts", "--device", sim.SlavePath(),
                                  "--log", (dir / "test.log").string(), kBlink});
  EXPECT_EQ(result.status, 0) << result.out;
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], kBlinkNoteEvent);
  EXPECT_EQ(events[1], PortEvent(sim.SlavePath(), "polling " + sim.SlavePath() +
                                                      ": pulsing the RTS line to reset the board; "
                                                      "if it does not answer, reset or switch it "
                                                      "on by hand"));
  // Noted once, before the first poll.
  EXPECT_EQ(events[2]["event"], JsonText("note"));
  EXPECT_THAT(events[2]["text"].text,
              testing::StartsWith("No reset pulse: Unable to assert RTS on " + sim.SlavePath()));
  EXPECT_EQ(events[3], Attempt(1));
  EXPECT_EQ(events.back()["ok"], JsonFlag(true));
  // Waits for the simulator to record one session, so its memory reflects the finished upload
  // before comparison.
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  // The written memory must hold exactly the blink fixture's words.
  EXPECT_TRUE(support::HoldsExactly(sim.Memory(), sim.Written(), support::kBlinkWords, true));
}

TEST(CliJson, TheMonitorSendsWhatTheChipSaysAsEventsBeforeTheEnd) {
  picboot::SimOptions options;
  // The chip's text ends in CR LF; the received event below expects only LF, so the monitor must
  // drop the CR.
  options.sayAfterUpload =
      "T=21\xC2\xB0"
      "C\r\n";
  picboot::Simulator sim(options);
  TempDir dir;
  // A TerminalProcess is used because the monitor keeps running until it is interrupted, and its
  // output is read while it runs.
  support::TerminalProcess cli({kCli, "--json", "--monitor", "--device", sim.SlavePath(), "--log",
                                (dir / "test.log").string(), kBlink},
                               support::TerminalProcess::Output::kPipe);
  ASSERT_TRUE(cli.WaitForOutput("\"event\":\"received\"", std::chrono::seconds(20)))
      << cli.Printed();
  // Interrupting the monitor is expected to end the run with exit 0 and a success end event.
  cli.Signal(SIGINT);
  ASSERT_EQ(cli.WaitForExit(std::chrono::seconds(10)), 0) << cli.Printed();
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(cli.Printed())) << cli.Printed();
  ASSERT_GE(events.size(), 3u);
  // The last three events must be the monitor start with its baud rate, the received text, and the
  // end.
  const std::size_t n = events.size();
  EXPECT_EQ(events[n - 3],
            (JsonObject{{"event", JsonText("monitor")}, {"baud", JsonNumber(115200)}}));
  EXPECT_EQ(events[n - 2], (JsonObject{{"event", JsonText("received")},
                                       {"text", JsonText("T=21\xC2\xB0"
                                                         "C\n")}}));
  EXPECT_EQ(events[n - 1]["event"], JsonText("end"));
  EXPECT_EQ(events[n - 1]["message"], JsonText(kSuccess));
  EXPECT_EQ(events[n - 1]["exit"], JsonNumber(0));
}

}  // namespace
}  // namespace picupload
