// The first minutes with a real board: which port is polled when none is given, what the user
// is told while the attempts count, why the bootloader never answered, and what the file holds
// that the upload does not write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tests/cli/json_line.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace picupload {
namespace {

namespace fs = std::filesystem;
using support::ChildProcess;
using support::JsonFlag;
using support::JsonNull;
using support::JsonNumber;
using support::JsonObject;
using support::JsonText;
using support::ParseJsonLines;
using support::ProcessResult;
using support::RunProcess;
using support::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kCli = PICUPLOAD_CLI;
const std::string kUmockdevRun = PICUPLOAD_UMOCKDEV_RUN;
const std::string kDevices = PICUPLOAD_UMOCKDEV_FIXTURES;

std::string Fixture(const std::string& name) {
  return std::string(PICUPLOAD_FIXTURES) + "/" + name;
}

using support::kBlinkNote;

// picupload-cli given no port, in a umockdev testbed holding `descriptions`, with `ini` as the
// settings file beside it. --trace would print any port the run opened.
ProcessResult UploadAmong(const TempDir& dir, const std::vector<std::string>& descriptions,
                          const std::string& ini, const std::vector<std::string>& options) {
  const fs::path program = dir / "picupload-cli";
  fs::copy_file(kCli, program, fs::copy_options::overwrite_existing);
  dir.Write("picupload.ini", ini);
  std::vector<std::string> argv = {
      "/usr/bin/env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", kUmockdevRun};
  for (const std::string& description : descriptions) {
    argv.push_back("--device");
    argv.push_back(kDevices + "/" + description);
  }
  argv.insert(argv.end(), {"--", program.string(), "--trace", "--log", (dir / "t.log").string()});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(Fixture("hello.inhx32.hex"));
  return RunProcess(argv);
}

const char kHelloNote[] =
    "picupload-cli: note: This file also holds the configuration word 0x2007 = 0x3F32, which "
    "this upload does not write: the bootloader writes program memory only (0x0000 to 0x1FFF), "
    "so the chip keeps what it has there. Set it with a programmer if it must change.\n";

TEST(CliDefaultPort, OnlyTheSavedPortOrTheOneAdapterIsEverOpened) {
  ASSERT_FALSE(kUmockdevRun.empty()) << "umockdev-run not found: install umockdev";
  // The runs that open a port resolve its name; the default build runs them all.
  if (kUnderAddressSanitizer) GTEST_SKIP() << "umockdev's realpath() under ASan";
  struct Case {
    const char* fault;
    std::vector<std::string> devices;
    std::string ini;
    std::string opened;      // the device the run opens; empty: refused, nothing opened
    std::string err;         // the start of standard error, after the note on hello's __CONFIG word
    bool bluetooth = false;  // opened after a Bluetooth link's settle time
  };
  const std::string ftdi = "/dev/ttyUSB2: FT232R USB UART (FTDI, 0403:6001, serial A50285BI)";
  const std::string how =
      "give --port N or --device PATH, or choose the port in the window, which saves it in ";
  const Case cases[] = {
      {"a built-in port polled when no adapter is present",
       {"builtin_uart.umockdev", "legacy_ttys.umockdev"},
       "",
       "",
       "picupload-cli: no USB or Bluetooth serial port is present, and no port was given; plug "
       "the adapter in and run again (--wait-port SECONDS waits for it to appear), or " +
           how + "SETTINGS\n  serial ports present:\n  /dev/ttyS4: built-in serial port\n"},
      {"one of two adapters guessed",
       {"ftdi_ft232r.umockdev", "ch340.umockdev"},
       "[COM]\r\nBaud=115200\r\n",
       "",
       "picupload-cli: 2 USB or Bluetooth serial ports are present, and no port was given; " + how +
           "SETTINGS:\n  " + ftdi +
           "\n  /dev/ttyUSB10: USB Serial (QinHeng Electronics, "
           "1a86:7523)\n"},
      {"the only adapter not used",
       {"ftdi_ft232r.umockdev", "builtin_uart.umockdev"},
       "",
       "/dev/ttyUSB2",
       "picupload-cli: using " + ftdi + ", the only USB or Bluetooth serial port present\n"},
      {"the window's saved port ignored",
       {"ftdi_ft232r.umockdev", "ch340.umockdev"},
       "[COM]\nPort=4\n[Devices]\nCOM4=/dev/ttyUSB10\n",
       "/dev/ttyUSB10",
       "picupload-cli: using COM4 (/dev/ttyUSB10), the port the window saved in SETTINGS\n"},
      // The window saves Port=1 on its first run: a saved port with no device beside the one
      // adapter plugged in once had the CLI poll nothing for 20 s.
      {"a saved port that leads nowhere polled beside the one adapter",
       {"ftdi_ft232r.umockdev"},
       "[COM]\nPort=1\n",
       "/dev/ttyUSB2",
       "picupload-cli: using " + ftdi +
           ", the only USB or Bluetooth serial port present, instead of COM1 (/dev/ttyS0), the "
           "port the window saved in SETTINGS, which is not present (--port 1 uses it all the "
           "same)\n"},
      {"the window's Bluetooth setting dropped with its port",
       {"ftdi_ft232r.umockdev", "ch340.umockdev"},
       "[COM]\nPort=4\n[BlueTooth]\nEnabled=1\n[Devices]\nCOM4=/dev/ttyUSB10\n",
       "/dev/ttyUSB10",
       "picupload-cli: using COM4 (/dev/ttyUSB10), the port the window saved in SETTINGS, over "
       "Bluetooth as the window set it\n",
       true},
      {"the only adapter, a Bluetooth link, timed as a wired one",
       {"rfcomm0.umockdev", "builtin_uart.umockdev"},
       "",
       "/dev/rfcomm0",
       "picupload-cli: using /dev/rfcomm0: Bluetooth serial link, the only USB or Bluetooth serial "
       "port present, timed for Bluetooth\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    const ProcessResult result = UploadAmong(dir, c.devices, c.ini, {});
    std::string expected = kHelloNote + c.err;
    if (const auto at = expected.find("SETTINGS"); at != std::string::npos)
      expected.replace(at, 8, (dir / "picupload.ini").string());
    if (c.opened.empty()) {
      // Refused: not one port operation was traced, and nothing else was said.
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err, expected);
    } else {
      // umockdev's node takes no serial settings: what matters is which device was opened, and
      // that the upload ended as a failure of its own, not a crash (the path resolution once
      // broke the heap under umockdev).
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_THAT(result.err, StartsWith(expected));
      const std::string opening = " " + c.opened + " open\n";
      const std::size_t at = result.err.find(opening);
      ASSERT_NE(at, std::string::npos) << result.err;
      if (c.bluetooth) {
        // The trace's clock at the open: a Bluetooth link is opened after its 1 s settle.
        const std::size_t lineStart = result.err.rfind('\n', at) + 1;
        EXPECT_GE(std::stod(result.err.substr(lineStart, at - lineStart)), 1.0) << result.err;
      }
    }
  }
}

TEST(CliDefaultPort, ARefusalIsOneJsonEndWithThePortsAsItsDetail) {
  ASSERT_FALSE(kUmockdevRun.empty()) << "umockdev-run not found: install umockdev";
  TempDir dir;
  const ProcessResult result =
      UploadAmong(dir, {"ftdi_ft232r.umockdev", "ch340.umockdev"}, "", {"--json"});
  EXPECT_EQ(result.status, 2);
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(result.out)) << result.out;
  ASSERT_EQ(events.size(), 2u) << result.out;
  EXPECT_EQ(events[0].at("event"), JsonText("note"));
  EXPECT_EQ(events[1].at("event"), JsonText("end"));
  // The outcome's text alone: the program's name is for a person reading standard error.
  EXPECT_THAT(events[1].at("message").text,
              StartsWith("2 USB or Bluetooth serial ports are present"));
  EXPECT_EQ(events[1].at("reason"), JsonText("no-port-chosen"));
  EXPECT_EQ(events[1].at("detail"),
            JsonText("/dev/ttyUSB2: FT232R USB UART (FTDI, 0403:6001, serial A50285BI)\n"
                     "/dev/ttyUSB10: USB Serial (QinHeng Electronics, 1a86:7523)"));
  EXPECT_EQ(events[1].at("exit"), JsonNumber(2));
}

TEST(CliUnwrittenWords, ConfigurationAndEepromAreNamedAndTheListingsStayAsTheyWere) {
  for (const char* listing : {"--list", "--dry-run"}) {
    SCOPED_TRACE(listing);
    const ProcessResult result = RunProcess({kCli, listing, Fixture("blink.inhx32.hex")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, kBlinkNote);
    // Scripts read the listing: it holds program words only, as before.
    EXPECT_THAT(result.out, testing::Not(HasSubstr("note")));
    EXPECT_THAT(result.out, testing::Not(HasSubstr("2007")));
  }
  // The upload tells it before the port opens, as a note event with --json.
  TempDir dir;
  const ProcessResult json =
      RunProcess({kCli, "--json", "--device", (dir / "none").string(), "--log",
                  (dir / "t.log").string(), Fixture("blink.inhx8m.hex")});
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(json.out)) << json.out;
  ASSERT_GE(events.size(), 2u) << json.out;
  std::string text = kBlinkNote.substr(std::string("picupload-cli: note: ").size());
  text.pop_back();
  EXPECT_EQ(events[0], (JsonObject{{"event", JsonText("note")}, {"text", JsonText(text)}}));
  const ProcessResult quietFile = RunProcess({kCli, "--list", Fixture("erasedtop.inhx32.hex")});
  EXPECT_EQ(quietFile.err, "") << "a file with nothing above program memory gets no note";
}

TEST(CliBootloaderRegion, TheRefusalIsExplainedInPlainWordsUnderTheExactText) {
  const std::string help =
      "The file has code at 0x1FA3, inside the bootloader's region (0x1FA0 to 0x1FFF), which is "
      "protected so that the bootloader is not overwritten; nothing was sent. If the file is "
      "meant to replace the bootloader, untick \"Do not erase bootloader address space\" in the "
      "window or pass --erase-bootloader; otherwise move that code below 0x1FA0.";
  const ProcessResult text = RunProcess({kCli, "--dry-run", Fixture("bootzone.inhx32.hex")});
  EXPECT_EQ(text.status, 2);
  EXPECT_THAT(text.err, StartsWith("Erreur fatale, code valide (<>0x3FFF) dans la section du "
                                   "bootloader, adresse : 0x1FA3 code=0x0000"));
  EXPECT_THAT(text.err, HasSubstr(" !!\n" + help + "\n"));
  const ProcessResult json = RunProcess({kCli, "--json", Fixture("bootzone.inhx32.hex")});
  std::vector<JsonObject> events;
  ASSERT_NO_THROW(events = ParseJsonLines(json.out)) << json.out;
  ASSERT_EQ(events.size(), 1u) << json.out;
  EXPECT_EQ(events[0].at("detail"), JsonText(help));
}

}  // namespace
}  // namespace picupload
