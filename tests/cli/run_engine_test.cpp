// The command line's modes run in this process over fake boards in virtual time: what one board,
// several boards and board after board print and return, without waiting out real timeouts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "image/hex_reader.h"
#include "link/upload_frames.h"
#include "tests/cli/in_process.h"
#include "tests/cli/json_line.h"
#include "tests/support/in_order.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

using support::FakeBench;
using support::FakeBoard;
using support::InProcessResult;
using support::InProcessSystem;
using support::JsonFlag;
using support::JsonNull;
using support::JsonNumber;
using support::JsonObject;
using support::JsonText;
using support::JsonValue;
using support::ParseJsonLines;
using support::ReadText;
using support::RunInProcess;
using support::TempDir;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

const std::string kHello = std::string(PICUPLOAD_FIXTURES) + "/hello.inhx32.hex";
const std::string kBlink = std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex";
const std::string kSuccess = support::kSuccessBox;
// Sequence number, local date and time, result, outcome.
const std::string kWhen = "\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t";

// The code frames an upload of blink.inhx32.hex sends, in order.
std::vector<std::vector<std::uint8_t>> BlinkFrames() {
  const image::HexImage image = image::ReadHexImage(kBlink, true);
  std::vector<std::vector<std::uint8_t>> frames;
  link::WorkBuffer buffer{};
  link::ForEachCodeFrame(image.code, true, buffer, [&](const auto&, auto bytes) {
    frames.emplace_back(bytes.begin(), bytes.end());
  });
  return frames;
}

// Each mode's options for the boards on `devices`, logging into `dir`.
std::vector<std::string> ModeArguments(const std::string& mode,
                                       const std::vector<std::string>& devices,
                                       const TempDir& dir) {
  std::vector<std::string> args;
  for (const std::string& device : devices) args.insert(args.end(), {"--device", device});
  if (mode == "board after board") args.insert(args.end(), {"--repeat", "--count", "1"});
  args.insert(args.end(), {"--log", (dir / "test.log").string(), kHello});
  return args;
}

const JsonObject* EventNamed(const std::vector<JsonObject>& events, const std::string& name,
                             const std::string& device = "") {
  for (const JsonObject& event : events)
    if (event.at("event").text == name &&
        (device.empty() || !event.contains("device") || event.at("device").text == device))
      return &event;
  return nullptr;
}

// One board, several at once and board after board used to say different things about a port:
// the latency note and where port numbers are mapped were missing with several boards.
TEST(RunEngine, EveryModeSaysTheSameAboutAPort) {
  const std::string note = "the adapter holds every reply for 16 ms";
  const struct Mode {
    const char* name;
    std::vector<std::string> devices;
  } modes[] = {{"one board", {"/dev/fake0"}},
               {"several boards", {"/dev/fake0", "/dev/fake1"}},
               {"board after board", {"/dev/fake0"}}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    InProcessSystem system;
    system.latencyNote = note;
    for (const std::string& device : mode.devices) system.boards[device] = FakeBoard{};
    const InProcessResult plain = RunInProcess(ModeArguments(mode.name, mode.devices, dir), system);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_THAT(
        plain.err,
        HasSubstr("warning: " + std::string(mode.devices.size() > 1 ? "/dev/fake1: " : "") + note))
        << "the latency note is lost";

    std::vector<std::string> json = ModeArguments(mode.name, mode.devices, dir);
    json.insert(json.begin(), "--json");
    const InProcessResult events = RunInProcess(json, system);
    EXPECT_EQ(events.status, 0) << events.err;
    std::vector<JsonObject> parsed;
    ASSERT_NO_THROW(parsed = ParseJsonLines(events.out)) << events.out;
    const JsonObject* noted = nullptr;
    for (const JsonObject& event : parsed)
      if (event.at("event") == JsonText("note") && event.at("text") == JsonText(note))
        noted = &event;
    EXPECT_NE(noted, nullptr) << "the latency note is not an event: " << events.out;

    // A missing device: the doctor's hint and where port numbers are mapped, in every mode.
    std::vector<std::string> missing = mode.devices;
    missing.back() = "/dev/unplugged";
    const InProcessResult gone = RunInProcess(ModeArguments(mode.name, missing, dir), system);
    EXPECT_EQ(gone.status, 1);
    EXPECT_THAT(gone.err, HasSubstr("Unable to open COM PORT #/dev/unplugged !!"));
    EXPECT_THAT(gone.err, HasSubstr("hint: no such device /dev/unplugged"));
    EXPECT_THAT(gone.err, HasSubstr("\n  port numbers are mapped in picupload.ini; "
                                    "picupload-cli --list-ports lists the ports present"));
  }
}

// What the lines under "Boot loader not ready ?!" say of the line, for one board and for one of
// several, in words and as a script reads them. Guards against the diagnosis being lost in one
// mode, the terminal's prefix reaching a script, and the guide saying a pulse that cannot be.
TEST(RunEngine, TheLinesUnderBootLoaderNotReadySayWhatTheLineDid) {
  struct Case {
    const char* fault;
    FakeBoard board;
    std::vector<std::string> options;
    bool ok;
    std::string detailStart;
    std::string hintStart;
    std::string guide;  // the port event's text, after the device
    // The line before the first attempt, once the reset line was tried: the fake port has
    // none, and the line must not say it is pulsed under the warning that it cannot be.
    std::string line;
  };
  const Case cases[] = {
      {"a silent line not explained",
       {.answerOn = 0, .chatter = ""},
       {},
       false,
       "no byte at all came back on DEVICE during the 100 polls",
       "Check the wiring (the adapter's TX to the chip's RX, RX to TX, and ground)",
       ": reset or switch on the board now",
       ": reset or switch on the board now"},
      {"the chip's own program taken for silence",
       {.answerOn = 0, .chatter = "T=21\r\n"},
       {},
       false,
       "600 bytes came back on DEVICE during the 100 polls, but never the bootloader's answer",
       "The chip's own program is probably running instead of the bootloader",
       ": reset or switch on the board now",
       ": reset or switch on the board now"},
      {"the reset pulse not announced",
       {.answerOn = 30, .chatter = ""},
       {"--reset", "dtr"},
       true,
       "",
       "",
       ": pulsing the DTR line to reset the board; if it does not answer, reset or switch it on "
       "by hand",
       ": reset or switch on the board now"},
  };
  const std::string device = "/dev/fake0";
  for (const Case& c : cases) {
    for (const bool several : {false, true}) {
      for (const bool json : {false, true}) {
        SCOPED_TRACE(std::string(c.fault) + (several ? ", one of two boards" : "") +
                     (json ? " (JSON)" : ""));
        TempDir dir;
        InProcessSystem system;
        system.boards[device] = c.board;
        std::vector<std::string> args = c.options;
        if (json) args.push_back("--json");
        args.insert(args.end(), {"--device", device});
        if (several) {
          system.boards["/dev/fake1"] = FakeBoard{};
          args.insert(args.end(), {"--device", "/dev/fake1"});
        }
        args.insert(args.end(), {"--log", (dir / "test.log").string(), kHello});
        const InProcessResult result = RunInProcess(args, system);
        std::string detail = c.detailStart;
        if (const auto at = detail.find("DEVICE"); at != std::string::npos)
          detail.replace(at, 6, device);
        EXPECT_EQ(result.status, c.ok ? 0 : 1) << result.err;
        if (!json) {
          if (several) {
            // Every board's port first, then the board lines, each starting with its device.
            EXPECT_THAT(result.err, HasSubstr("picupload-cli: polling " + device + c.guide + "\n"));
            EXPECT_THAT(result.err, HasSubstr("\n" + device + "  Boot loader attempts : 1/100\n"));
          } else {
            EXPECT_THAT(result.err, HasSubstr("picupload-cli: polling " + device + c.line +
                                              "\nBoot loader attempts : 1/100\n"));
          }
          if (c.ok) continue;
          // Without a terminal the attempts still show, one line every tenth poll.
          if (!several) {
            EXPECT_THAT(result.err, HasSubstr("\nBoot loader attempts : 50/100\n"));
          }
          const std::string prefix = several ? device + ": " : "";
          EXPECT_THAT(
              result.err,
              HasSubstr((several ? "\n" + prefix : "\nBoot loader not ready ?!\n") + detail));
          EXPECT_THAT(result.err, HasSubstr("\n" + prefix + "hint: " + c.hintStart));
          EXPECT_THAT(result.err, HasSubstr("--reset dtr (or rts) pulses it"));
          continue;
        }
        std::vector<JsonObject> events;
        ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
        const JsonObject* port = EventNamed(events, "port", device);
        ASSERT_NE(port, nullptr) << result.out;
        EXPECT_EQ(port->at("device"), JsonText(device));
        EXPECT_EQ(port->at("number"), JsonNull());
        EXPECT_EQ(port->at("chosen_by"), JsonText("option"));
        EXPECT_EQ(port->at("text"), JsonText("polling " + device + c.guide));
        const JsonObject* end = EventNamed(events, "end", device);
        ASSERT_NE(end, nullptr) << result.out;
        EXPECT_EQ(end->at("ok"), JsonFlag(c.ok));
        if (c.ok) {
          EXPECT_EQ(end->at("hint"), JsonNull());
          EXPECT_EQ(end->at("reason"), JsonNull());
          continue;
        }
        EXPECT_EQ(end->at("message"), JsonText("Boot loader not ready ?!"));
        EXPECT_THAT(end->at("detail").text, StartsWith(detail));
        // The first bytes that came back, made visible.
        if (!c.board.chatter.empty()) {
          EXPECT_THAT(end->at("detail").text, HasSubstr("\"T=21\\x0D\\x0AT=21"));
        }
        // Plain text for a script: no terminal prefix.
        EXPECT_THAT(end->at("hint").text, StartsWith(c.hintStart));
        EXPECT_EQ(end->at("reason").kind, support::JsonValue::Kind::kString);
      }
    }
  }
}

// Guards against a port closed or a limit kept between boards, a tally that miscounts, a
// failed board that ends the run, and a record that misses a board: two boards, one port, each
// board's outcome in the record and on the output, the final tally last.
TEST(RunEngine, BoardAfterBoardOnOnePortEachGetsTheImage) {
  const struct Case {
    const char* name;
    int refuseFrame;  // of the first board; 0: none
    int status;
    std::string out;
    std::string record;  // a regular expression
  } cases[] = {
      {"both pass", 0, 0, kSuccess + "\n" + kSuccess + "\nBoards: 2 passed, 0 failed\n",
       "1" + kWhen + "passed\t" + kSuccess + "\n2" + kWhen + "passed\t" + kSuccess + "\n"},
      // The first board refuses its second frame (at 0x0008); the next board is still flashed.
      {"first fails", 2, 1, kSuccess + "\nBoards: 1 passed, 1 failed\n",
       "1" + kWhen + "failed\tCode Frame error at 0x0008 !!\n2" + kWhen + "passed\t" + kSuccess +
           "\n"},
  };
  const auto whole = BlinkFrames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    InProcessSystem system;
    system.benches["/dev/bench"] =
        FakeBench{.boards = {{.answerOn = 1, .chatter = "", .refuseFrame = c.refuseFrame}, {}}};
    const InProcessResult result = RunInProcess({"--device", "/dev/bench", "--repeat", "--count",
                                                 "2", "--log", (dir / "test.log").string(), kBlink},
                                                system);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_THAT(result.err,
                HasSubstr(c.refuseFrame == 0
                              ? "Remove the board.\nBoards: 1 passed, 0 failed. Connect the next "
                                "board.\n"
                              : "Remove the board.\nBoards: 0 passed, 1 failed. Connect the next "
                                "board.\n"));
    EXPECT_THAT(ReadText(dir / "picupload-boards.log"), MatchesRegex(c.record));
    // Which port, once: the next board is asked for in words of its own.
    const std::string guide =
        "picupload-cli: polling /dev/bench: reset or switch on the board now\n";
    EXPECT_THAT(result.err, HasSubstr(guide));
    EXPECT_EQ(result.err.find(guide), result.err.rfind(guide)) << result.err;

    const auto& boards = result.frames.at("/dev/bench");
    ASSERT_EQ(boards.size(), 2u);
    if (c.refuseFrame == 0) {
      EXPECT_EQ(boards[0], whole);
    } else {
      // The upload stopped at the refused frame: only the records at 0x0000 and 0x0008.
      EXPECT_EQ(boards[0], decltype(whole)(whole.begin(), whole.begin() + 2));
    }
    EXPECT_EQ(boards[1], whole);
  }
}

// Guards against human text among the events, a board's events that do not say which board,
// and a tally a script cannot read: each board's end, the tally between boards and the last.
TEST(RunEngine, BoardAfterBoardJsonEventsNameTheBoardAndEndWithTheTally) {
  TempDir dir;
  InProcessSystem system;
  // The first board refuses the frame at 0x0008.
  system.benches["/dev/bench"] =
      FakeBench{.boards = {{.answerOn = 1, .chatter = "", .refuseFrame = 2}, {}}};
  const auto log = (dir / "test.log").string();
  const InProcessResult result = RunInProcess(
      {"--json", "--device", "/dev/bench", "--repeat", "--count", "2", "--log", log, kBlink},
      system);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "") << "human text in JSON mode";
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
  std::vector<JsonObject> milestones;
  for (JsonObject event : events) {
    const std::string name = event.at("event").text;
    if (name == "port" || name == "next" || name == "tally") {
      milestones.push_back(event);
      continue;
    }
    ASSERT_TRUE(event.contains("board")) << "an event names no board: " << name;
    if (name == "attempt") {
      EXPECT_EQ(event["limit"], JsonNull()) << "the polls for a board have no limit";
    }
    if (name == "end") {
      ASSERT_EQ(event["seconds"].kind, JsonValue::Kind::kNumber);
      event.erase("seconds");
      ASSERT_EQ(event["upload_seconds"].kind, JsonValue::Kind::kNumber);
      event.erase("upload_seconds");
      milestones.push_back(event);
    }
  }
  // A failed board's reason is the upload's own; a passed board has none. What the chip
  // acknowledged: blink's five frames, or only its first (8 words) before the refusal.
  const auto end = [&](int board, bool ok, const std::string& message) {
    return JsonObject{{"event", JsonText("end")},
                      {"board", JsonNumber(board)},
                      {"ok", JsonFlag(ok)},
                      {"reason", ok ? JsonNull() : JsonText("frame-refused")},
                      {"message", JsonText(message)},
                      {"detail", JsonNull()},
                      {"hint", JsonNull()},
                      {"exit", JsonNumber(ok ? 0 : 1)},
                      {"log", JsonText(log)},
                      {"frames", JsonNumber(ok ? 5 : 1)},
                      {"words", JsonNumber(ok ? 33 : 8)}};
  };
  JsonObject refused = end(1, false, "Code Frame error at 0x0008 !!");
  refused["detail"] = JsonText(
      "the chip answered \"N\" instead of \"K\", refusing this frame (it arrived damaged, or asks "
      "for a write the bootloader will not make); the chip is partly programmed; upload again");
  // The one port, told once, before the first board.
  const JsonObject port = {
      {"event", JsonText("port")},
      {"number", JsonNull()},
      {"device", JsonText("/dev/bench")},
      {"by_id", JsonNull()},
      {"product", JsonNull()},
      {"chosen_by", JsonText("option")},
      {"bluetooth", JsonFlag(false)},
      {"text", JsonText("polling /dev/bench: reset or switch on the board now")}};
  const std::vector<JsonObject> expected = {
      port,
      refused,
      {{"event", JsonText("next")}, {"passed", JsonNumber(0)}, {"failed", JsonNumber(1)}},
      end(2, true, kSuccess),
      {{"event", JsonText("tally")}, {"passed", JsonNumber(1)}, {"failed", JsonNumber(1)}},
  };
  EXPECT_EQ(milestones, expected) << result.out;
}

// Guards against a board counted that was never flashed, or counted twice, and a device that
// went away taken for a board: each fault on the line, the run's end, its status, its texts,
// the record's lines and the tally. (The faults that end with a signal are process tests.)
TEST(RunEngine, BoardAfterBoardCountsOnlyTheBoardsReachedAndEachOnce) {
  const std::string passed = "1" + kWhen + "passed\t" + kSuccess + "\n";
  const struct Case {
    const char* name;
    FakeBench bench;
    std::vector<std::string> printed;  // in this order
    std::string tally;
    std::string record;  // a regular expression
  } cases[] = {
      // Unplugged while polling for board 2: no board 2 in the tally or the record.
      {"unplugged between boards",
       {.boards = {{}, {}}, .unpluggedBefore = 1},
       {kSuccess, "Remove the board.", "Connect the next board.",
        "The device disappeared or failed while waiting for a board (Unable to ",
        "no board was counted for it. Plug the adapter in again (or check its cable), and start "
        "again."},
       "Boards: 1 passed, 0 failed",
       passed},
      // Unplugged during board 2 (blink has 5 frames): board 2 fails at once, naming the
      // device, and no phantom board 3 follows.
      {"unplugged during a board",
       {.boards = {{}, {}, {}}, .unpluggedAfterFrames = 7},
       {kSuccess, "Connect the next board.", "Code Frame error at 0x", "the device disappeared",
        "the chip is partly programmed", "no further board can be reached"},
       "Boards: 1 passed, 1 failed",
       passed + "2" + kWhen + "failed\tCode Frame error at 0x[0-9A-F]{4} !!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    InProcessSystem system;
    system.oneStream = true;
    system.benches["/dev/bench"] = c.bench;
    const InProcessResult result = RunInProcess({"--device", "/dev/bench", "--repeat", "--count",
                                                 "3", "--log", (dir / "test.log").string(), kBlink},
                                                system);
    EXPECT_EQ(result.status, 1) << result.out;
    const std::string& printed = result.out;
    support::ExpectInOrder(printed, c.printed);
    EXPECT_THAT(printed, HasSubstr(c.tally + "\n"));
    EXPECT_THAT(ReadText(dir / "picupload-boards.log"), MatchesRegex(c.record));
  }
}

// Guards against the spin: an upload log that cannot be made between boards (its folder gone,
// its lock held by another program) stops the run at once with its message and status 1; it
// counts no board, adds no record line, and does not try again as fast as it fails.
TEST(RunEngine, BoardAfterBoardALogThatCannotBeMadeStopsTheRunAndCountsNoBoard) {
  for (const bool removeFolder : {true, false}) {
    SCOPED_TRACE(removeFolder ? "the log's folder removed" : "the log's lock held");
    TempDir dir;
    const auto logs = dir / "logs";
    std::filesystem::create_directory(logs);
    const auto log = logs / "test.log";
    UniqueFd held;
    std::string record;
    InProcessSystem system;
    system.oneStream = true;
    // While the first board is being removed, the log goes away or is locked.
    system.benches["/dev/bench"] =
        FakeBench{.boards = {{}, {}}, .onRemoved = [&](std::size_t) {
                    record = ReadText(logs / "picupload-boards.log");
                    if (removeFolder) {
                      std::filesystem::remove_all(logs);
                    } else {
                      held = UniqueFd(::open(log.c_str(), O_RDWR | O_CLOEXEC));
                      ASSERT_TRUE(held.Valid());
                      ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
                    }
                  }};
    const auto start = std::chrono::steady_clock::now();
    const InProcessResult result = RunInProcess(
        {"--device", "/dev/bench", "--repeat", "--count", "3", "--log", log.string(), kBlink},
        system);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    const std::string& printed = result.out;
    EXPECT_THAT(printed, HasSubstr("No board was counted; the run stops here."));
    EXPECT_THAT(printed, HasSubstr("Boards: 1 passed, 0 failed\n"));
    EXPECT_LT(printed.size(), 4000u) << "the failure repeated:\n" << printed;
    if (!removeFolder) {
      EXPECT_EQ(ReadText(logs / "picupload-boards.log"), record);
    }
  }
}

// A script decides on the end event's reason, never on its text: each refusal the command line
// makes itself, before any upload, has its own, and its message is the outcome text alone.
// Guards against a reason missing or shared between causes, and the program's name in it.
TEST(RunEngine, EveryRefusalEndsWithItsOwnReason) {
  TempDir dir;
  const std::string empty = dir.Write("end.hex", ":00000001FF\n").string();
  const std::string garbled = dir.Write("garbled.hex", "not a hex file\n").string();
  const std::string bootzone = std::string(PICUPLOAD_FIXTURES) + "/bootzone.inhx32.hex";
  const std::string log = (dir / "t.log").string();
  const struct Case {
    const char* fault;
    std::vector<std::string> args;
    std::string reason;
    std::string messageStart;
    int exit;
  } cases[] = {
      {"a file that is not HEX", {"--device", "/dev/fake0", garbled}, "rejected-file", "", 2},
      {"code in the protected region",
       {"--device", "/dev/fake0", bootzone},
       "rejected-file",
       "Erreur fatale, code valide",
       2},
      {"nothing to send", {"--device", "/dev/fake0", empty}, "nothing-to-send", "", 2},
      {"the bootloader overwritten unasked",
       {"--erase-bootloader", "--device", "/dev/fake0", "--log", log, bootzone},
       "not-confirmed",
       "the code reaches the bootloader region (0x1FA0 to 0x1FFF); confirm on a terminal or pass "
       "--yes",
       2},
      {"two port numbers mapped to one device",
       {"--port", "3", "--port", "4", "--log", log, kHello},
       "usage",
       "two boards name the device /dev/fake0",
       2},
      // A raw TCP port carries no modem line: a reset asked for would silently do nothing.
      {"a reset on a raw TCP port reached through its number",
       {"--port", "5", "--reset", "dtr", "--log", log, kHello},
       "usage",
       "--reset needs the adapter's modem lines, which socket://127.0.0.1:1 does not carry",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    InProcessSystem system;
    system.devices = {{3, "/dev/fake0"}, {4, "/dev/fake0"}, {5, "socket://127.0.0.1:1"}};
    const InProcessResult result = RunInProcess(args, system);
    EXPECT_EQ(result.status, c.exit) << result.err;
    std::vector<JsonObject> events;
    ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
    ASSERT_FALSE(events.empty());
    const JsonObject& end = events.back();
    EXPECT_EQ(end.at("event"), JsonText("end"));
    EXPECT_EQ(end.at("ok"), JsonFlag(false));
    EXPECT_EQ(end.at("reason"), JsonText(c.reason));
    EXPECT_THAT(end.at("message").text, StartsWith(c.messageStart));
    EXPECT_THAT(end.at("message").text, testing::Not(HasSubstr("picupload-cli")));
    EXPECT_EQ(end.at("exit"), JsonNumber(c.exit));
  }
}

}  // namespace
}  // namespace picupload
