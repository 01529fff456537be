// The window's behaviour without a toolkit: the form logic against a fake view, fake boxes, a
// UI thread pumped by the test and a scripted chip in virtual time. Runs on Linux and under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/support/expect_throw.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/sample_ports.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"
#include "tests/window/fake_view.h"
#include "window/form.h"
#include "window/port_choice.h"

namespace picupload::window {
namespace {

using namespace testing_support;
using support::ReadText;
using support::TempDir;
using testing::EndsWith;
using testing::HasSubstr;

constexpr auto kBound = std::chrono::seconds(10);
const std::string kSuccess = support::kSuccessBox;
// The box after blink.asm is uploaded: its configuration word and EEPROM bytes were not written.
const std::string kBlinkSuccess = kSuccess + "\n" + support::kBlinkNoteText;

std::filesystem::path Fixture(const std::string& name) {
  return std::filesystem::path(PICUPLOAD_FIXTURES) / name;
}

// A scripted chip behind an adapter whose modem lines the test watches ("DTR+" asserted, "DTR-"
// released); without modem lines it refuses them, as a pseudo-terminal does.
class WatchedPort final : public link::SerialPort {
 public:
  WatchedPort(support::ScriptedPort& port, std::vector<std::string>& lineChanges, bool modemLines)
      : port_(port), lineChanges_(lineChanges), modemLines_(modemLines) {}
  void SetLine(link::ResetLine line, bool asserted) override {
    if (!modemLines_) return port_.SetLine(line, asserted);
    lineChanges_.push_back(std::string(line == link::ResetLine::kDtr ? "DTR" : "RTS") +
                           (asserted ? "+" : "-"));
  }
  void Flush() override { port_.Flush(); }
  std::size_t DiscardInput() override { return port_.DiscardInput(); }
  void Write(std::span<const std::uint8_t> bytes) override { port_.Write(bytes); }
  std::size_t Read(std::span<std::uint8_t> buffer) override { return port_.Read(buffer); }
  void Close() override { port_.Close(); }

 private:
  support::ScriptedPort& port_;
  std::vector<std::string>& lineChanges_;
  bool modemLines_;
};

// A form whose executable lives in a fresh folder; every port opens onto one scripted chip, and
// the system lists `presentPorts`.
struct FormFixture {
  // `executable`: where the program is, when not in the fixture's folder.
  explicit FormFixture(support::ScriptedChip chip = {}, const std::string& ini = "",
                       std::filesystem::path executable = {}) {
    if (!ini.empty()) dir.Write("picupload.ini", ini);
    if (executable.empty()) executable = dir / "picupload.exe";
    form = std::make_unique<Form>(
        view, dialogs, ui,
        FormEnvironment{
            executable, clock,
            [this, chip](int port, bool bluetooth, const link::DeviceMap& devices) {
              if (openFailure)
                throw link::PortOpenError(link::ComDeviceName(port, devices), *openFailure);
              openedPorts.push_back(port);
              ports.push_back(std::make_unique<support::ScriptedPort>(chip, clock, bluetooth));
              return std::make_unique<WatchedPort>(*ports.back(), lineChanges, modemLines);
            },
            [this] {
              if (listingFailure) throw Error(*listingFailure);
              return presentPorts;
            }});
    form->StartUp();
  }
  // Copies a fixture into the folder, so the folder the dialog remembers is a known one.
  std::filesystem::path Copy(const std::string& name) {
    const auto target = dir / name;
    std::filesystem::copy_file(Fixture(name), target,
                               std::filesystem::copy_options::overwrite_existing);
    return target;
  }
  void Go(const std::filesystem::path& file) {
    dialogs.files.push_back(file);
    form->GoClicked();
  }
  bool Finish() {
    return ui.PumpUntil([&] { return !form->Running(); }, kBound);
  }
  std::string Text(Control control) { return view.text[control]; }

  TempDir dir;
  support::VirtualClock clock;
  FakeView view;
  FakeDialogs dialogs;
  FakeUiThread ui;
  std::vector<int> openedPorts;
  std::optional<std::error_code> openFailure;  // every port then fails to open with it
  std::vector<std::unique_ptr<support::ScriptedPort>> ports;  // every port a run opened
  std::vector<std::string> lineChanges;
  bool modemLines = true;
  std::vector<link::PortInfo> presentPorts;
  std::optional<std::string> listingFailure;
  std::unique_ptr<Form> form;
};

// "dddd, d. mmmm yyyy hh:mm:ss" in the fake view's English names (regular expressions differ
// between GoogleTest's builds, so by hand).
bool LooksLikeADate(const std::string& text) {
  const std::size_t comma = text.find(", ");
  const std::size_t period = text.find(". ", comma);
  if (comma == std::string::npos || period == std::string::npos || text.size() < 8) return false;
  const std::string time = text.substr(text.size() - 8);
  for (std::size_t i = 0; i < time.size(); ++i)
    if ((i == 2 || i == 5) ? time[i] != ':' : (time[i] < '0' || time[i] > '9')) return false;
  return true;
}

std::string Sep() {
  return std::string(1, static_cast<char>(std::filesystem::path::preferred_separator));
}

TEST(Form, FirstStartWithoutSettings) {
  FormFixture f;
  EXPECT_EQ(f.view.port, 1);
  EXPECT_FALSE(f.view.checked[Control::kBluetooth]);
  EXPECT_TRUE(f.view.checked[Control::kProtectBootloader]);
  EXPECT_EQ(f.Text(Control::kStatusText), "10/01/12");
  EXPECT_EQ(f.Text(Control::kSignature), "P.Quelbrin");
  EXPECT_EQ(f.Text(Control::kAttempts), "?");
  for (Control label : {Control::kDate, Control::kChecksum, Control::kFileName})
    EXPECT_EQ(f.Text(label), "-");
  EXPECT_FALSE(f.view.visible[Control::kGauge]);
  EXPECT_FALSE(f.view.enabled[Control::kPreviousFile]);
  EXPECT_EQ(f.Text(Control::kGo), "GO !");
  EXPECT_EQ(f.form->Grid().Cell(0, 0), "");
  f.form->GoClicked();  // the dialog is cancelled
  EXPECT_EQ(f.dialogs.offeredFolders.at(0), "E:\\Projets\\Tarvosk\\Soft\\Pic\\progr\\");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "picupload.ini"));
  f.form->Shown();
  EXPECT_TRUE(f.dialogs.errors.empty());
}

TEST(Form, SettingsReachTheView) {
  FormFixture f(
      {}, "[COM]\r\nPort=0x0C\r\n[BlueTooth]\r\nEnabled=1\r\n[Paths]\r\nDefault=C:\\Fw\\\r\n");
  EXPECT_EQ(f.view.port, 12);
  EXPECT_TRUE(f.view.checked[Control::kBluetooth]);
  f.form->GoClicked();
  EXPECT_EQ(f.dialogs.offeredFolders.at(0), "C:\\Fw\\");
}

TEST(Form, FullRunShowsTheFileUploadsItAndReturnsToIdle) {
  FormFixture f;
  f.view.port = 7;
  f.view.checked[Control::kBluetooth] = true;
  std::string statusAtBox, attemptsAtBox;
  bool gaugeAtBox = false;
  f.dialogs.onMessage = [&] {
    statusAtBox = f.Text(Control::kStatusText);
    attemptsAtBox = f.Text(Control::kAttempts);
    gaugeAtBox = f.view.visible[Control::kGauge];
  };
  const auto file = f.Copy("blink.inhx32.hex");
  f.Go(file);
  EXPECT_TRUE(f.form->Running());
  EXPECT_EQ(f.Text(Control::kGo), "Cancel !");
  EXPECT_TRUE(f.view.visible[Control::kGauge]);
  EXPECT_TRUE(f.view.enabled[Control::kPreviousFile]);
  EXPECT_FALSE(f.view.enabled[Control::kChoosePort]);
  f.form->ChoosePortClicked();  // queued before the button was disabled
  EXPECT_TRUE(f.dialogs.chooserCaptions.empty()) << "the chooser opened during a run";
  EXPECT_EQ(f.Text(Control::kFileName), "blink.inhx32.hex");
  // blink.asm's words: 0x2805 (goto start) at 0x0000, 0x0782 (addwf PCL, F) at 0x0100; the
  // sum of the bytes of all 33 words is 0x0DFB.
  const CodeGrid& grid = f.form->Grid();
  EXPECT_EQ(f.view.shownGrid, &grid);
  EXPECT_EQ(grid.Cell(0, 0), "  Address");
  EXPECT_EQ(grid.Cell(1, 0), "  Opcode");
  EXPECT_EQ(grid.Cell(0, 1), "(8) 0x0000");
  EXPECT_EQ(grid.Cell(1, 1), "  0x2805");
  EXPECT_EQ(grid.Cell(0, 2), "  0x0001");
  EXPECT_EQ(grid.Cell(0, 0x100 + 1), "(8) 0x0100");
  EXPECT_EQ(grid.Cell(1, 0x100 + 1), "  0x0782");
  EXPECT_EQ(grid.Cell(0, 0x18A + 1), "  0x018A");
  EXPECT_EQ(grid.Cell(1, 0x18A + 1), "");
  EXPECT_EQ(f.Text(Control::kChecksum), "0x0DFB");
  EXPECT_TRUE(f.view.red[Control::kChecksum]);
  EXPECT_TRUE(f.view.red[Control::kDate]);
  EXPECT_TRUE(LooksLikeADate(f.Text(Control::kDate))) << f.Text(Control::kDate);
  ASSERT_TRUE(f.Finish()) << "the upload did not end";
  EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{kBlinkSuccess});
  EXPECT_EQ(statusAtBox, "Ok, Bootloader detected !");
  EXPECT_EQ(attemptsAtBox, "1/100");
  EXPECT_TRUE(gaugeAtBox);
  EXPECT_EQ(f.Text(Control::kGo), "Go !");
  // blink.asm's __CONFIG word and DE bytes are not written: said in the box, and in short where
  // it stays in view, whole in its tooltip.
  EXPECT_EQ(f.Text(Control::kStatusText), "Config/EEPROM not set");
  EXPECT_EQ(f.view.toolTip[Control::kStatusText], support::kBlinkNoteText);
  EXPECT_FALSE(f.view.visible[Control::kGauge]);
  EXPECT_TRUE(f.view.enabled[Control::kChoosePort]);
  EXPECT_EQ(f.view.progress.front(), 0);
  EXPECT_EQ(f.openedPorts, std::vector<int>{7});
  EXPECT_THAT(ReadText(f.dir / "test.log"), EndsWith("OK\r\n"));
  const settings::Settings saved = settings::LoadSettings(f.dir / "picupload.ini");
  EXPECT_EQ(saved.port, 7);
  EXPECT_TRUE(saved.bluetooth);
  EXPECT_EQ(saved.initialFolder, f.dir.Path().string() + Sep());

  // The same file again: both labels black.
  f.form->PreviousFileClicked();
  EXPECT_FALSE(f.view.red[Control::kChecksum]);
  EXPECT_FALSE(f.view.red[Control::kDate]);
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages.size(), 2u);
}

#ifndef _WIN32
// Installed into a system folder, the window keeps its settings and log in the user's XDG
// folders, made on the way, and never beside the program (root could write there).
TEST(Form, InstalledCopyKeepsItsFilesInTheUsersFolders) {
  TempDir home;
  const support::ScopedEnvironment config("XDG_CONFIG_HOME", (home / "config").string());
  const support::ScopedEnvironment state("XDG_STATE_HOME", (home / "state").string());
  FormFixture f({}, "", "/usr/lib/picupload-form-test/picupload");
  f.view.port = 7;
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.Finish()) << "the upload did not end";
  EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{kBlinkSuccess});
  EXPECT_THAT(ReadText(home / "state/picupload/test.log"), EndsWith("OK\r\n"));
  EXPECT_EQ(settings::LoadSettings(home / "config/picupload/picupload.ini").port, 7);
  EXPECT_FALSE(std::filesystem::exists("/usr/lib/picupload-form-test"));
  // Read back at the next start.
  FormFixture again({}, "", "/usr/lib/picupload-form-test/picupload");
  EXPECT_EQ(again.view.port, 7);
}
#endif

TEST(Form, OverlapQuestionNoEndsTheRunWithTheListingShown) {
  FormFixture f;
  f.view.checked[Control::kProtectBootloader] = false;
  f.dialogs.confirmAnswer = false;
  f.Go(f.Copy("bootzone.inhx32.hex"));
  EXPECT_EQ(f.dialogs.confirms,
            std::vector<std::string>{"Warning !! Code is overlapping boot loader code space "
                                     "address >= 0x1FA0 to 0x1FFF, proceed !"});
  EXPECT_FALSE(f.form->Running());
  EXPECT_EQ(f.form->Grid().Cell(1, 0x1FA0 + 1), "  0x3055");  // movlw 0x55
  EXPECT_EQ(f.Text(Control::kChecksum), "-");
  EXPECT_TRUE(f.view.enabled[Control::kPreviousFile]);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "picupload.ini"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "test.log"));
}

TEST(Form, FailuresGoToTheErrorBoxWithThePeriodRule) {
  FormFixture f;
  const auto bad = f.dir.Write("bad.hex", ":0200000401\n");
  f.Go(bad);
  ASSERT_EQ(f.dialogs.errors.size(), 1u);
  EXPECT_THAT(f.dialogs.errors[0], EndsWith(" is not an HEX file at line : 1."));
  EXPECT_EQ(f.Text(Control::kFileName), "bad.hex");
  EXPECT_FALSE(f.view.enabled[Control::kPreviousFile]);
  EXPECT_FALSE(f.form->Running());
  // Ends in "!": shown unchanged.
  const auto empty = f.dir.Write("empty.hex", ":00000001FF\n");
  f.Go(empty);
  ASSERT_EQ(f.dialogs.errors.size(), 2u);
  EXPECT_THAT(f.dialogs.errors[1],
              EndsWith(" holds no program word to upload (0x0000 to 0x1FFF) !"));
  EXPECT_FALSE(f.form->Running());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "test.log"));
}

TEST(Form, UnreadableSettingsAreReportedOnceAndNeverSaved) {
  FormFixture f({}, "[COM]\nPort=4\n");
  // Replaced by a file with a NUL byte after start-up: the run goes on, the file stays.
  const std::string broken("[COM]\nPort=4\n\0[Mine]\n", 21);
  f.dir.Write("picupload.ini", broken);
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.Finish());
  f.form->PreviousFileClicked();
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages.size(), 2u);
  ASSERT_EQ(f.dialogs.errors.size(), 1u);
  EXPECT_THAT(f.dialogs.errors[0], EndsWith("(it contains a NUL byte): the defaults are used and "
                                            "the file is left as it is."));
  EXPECT_EQ(ReadText(f.dir / "picupload.ini"), broken);
}

// The outcome box says why the port did not open, after the exact message.
TEST(Form, APortThatDoesNotOpenGetsTheDoctorsHint) {
#ifdef _WIN32
  const std::error_code missing(ERROR_FILE_NOT_FOUND, std::system_category());
  const std::string device = "COM3";
  const std::string hint = "\nhint: no such port COM3; check the adapter is plugged in";
#else
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::string device = "/dev/ttyS2";
  const std::string hint = "\nhint: no such device /dev/ttyS2; check the adapter is plugged in";
#endif
  const std::string message = "Unable to open COM PORT #" + device + " !!";
  struct Case {
    const char* fault;
    std::error_code code;
    std::string boxStart;  // the ports present follow a hint that has one
  };
  const Case cases[] = {
      {"the reason lost", missing, message + hint},
      {"a hint for a reason the doctor knows nothing of", std::make_error_code(std::errc::io_error),
       message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    FormFixture f({}, "[COM]\r\nPort=3\r\n");
    f.openFailure = c.code;
    f.Go(f.Copy("blink.inhx32.hex"));
    ASSERT_TRUE(f.Finish());
    ASSERT_EQ(f.dialogs.messages.size(), 1u);
    const std::string& box = f.dialogs.messages[0];
    EXPECT_EQ(box.substr(0, c.boxStart.size()), c.boxStart) << box;
    if (c.code != missing) {
      EXPECT_EQ(box, message) << "a hint where there is none to give";
    }
  }
}

TEST(Form, CancelDuringDetection) {
  support::ScriptedChip silent;
  silent.answerOn = 0;
  FormFixture f(silent);
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.ui.PumpUntil([&] { return f.Text(Control::kAttempts) == "3/100"; }, kBound))
      << "the attempts label reads " << f.Text(Control::kAttempts);
  f.form->GoClicked();  // "Cancel !"
  EXPECT_EQ(f.Text(Control::kGo), "Cancel !");
  EXPECT_TRUE(f.dialogs.files.empty());
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{"Programmation has been canceled !"});
  EXPECT_EQ(f.Text(Control::kGo), "Go !");
  EXPECT_EQ(f.dialogs.offeredFolders.size(), 1u) << "the cancel opened the dialog";
}

// The status bar says which port is polled and what to do while the attempts count; a
// detection that never got an answer is explained under the exact text.
TEST(Form, ADetectionThatNeverAnsweredIsExplainedInTheBox) {
  support::ScriptedChip silent;
  silent.answerOn = 0;
  FormFixture f(silent, "[COM]\r\nPort=3\r\n[Devices]\r\nCOM3=/dev/ttyUSB0\r\n");
  link::PortInfo polled;
  polled.device = "/dev/ttyUSB0";
  polled.transport = link::PortTransport::kUsb;
  polled.product = "FT232R USB UART";
  link::PortInfo other;
  other.device = "/dev/ttyACM0";
  other.transport = link::PortTransport::kUsb;
  other.product = "Pico";
  f.presentPorts = {polled, other};
  std::string statusWhilePolling;
  f.Go(f.Copy("hello.inhx32.hex"));
  ASSERT_TRUE(f.ui.PumpUntil([&] { return f.Text(Control::kAttempts) == "3/100"; }, kBound));
  statusWhilePolling = f.Text(Control::kStatusText);
  const std::string toolTipWhilePolling = f.view.toolTip[Control::kStatusText];
  ASSERT_TRUE(f.Finish());
#ifdef _WIN32
  const std::string device = "COM3";
#else
  const std::string device = "/dev/ttyUSB0";
#endif
  // What to do first, since the panel shows the start of its line; the tooltip says it whole.
#ifdef _WIN32
  EXPECT_EQ(statusWhilePolling, "Reset the board (COM3)");
  EXPECT_EQ(toolTipWhilePolling, "Polling COM3: reset or switch on the board now");
#else
  EXPECT_EQ(statusWhilePolling, "Reset the board (COM3, " + device + ")");
  EXPECT_EQ(toolTipWhilePolling, "Polling COM3 (" + device + "): reset or switch on the board now");
#endif
  ASSERT_EQ(f.dialogs.messages.size(), 1u);
  const std::string& box = f.dialogs.messages[0];
  EXPECT_THAT(box, testing::StartsWith("Boot loader not ready ?!\nno byte at all came back on " +
                                       device + " during the 100 polls\nCheck the wiring"));
  EXPECT_THAT(box, HasSubstr("--reset dtr (or rts)"));
#ifndef _WIN32
  EXPECT_THAT(box, EndsWith("Other serial ports present: /dev/ttyACM0: Pico."))
      << "the polled port named among the others, or the others lost";
#endif
}

TEST(Form, CodeInTheBootloaderRegionIsRefusedWithWhatToDo) {
  FormFixture f;
  f.Go(f.Copy("bootzone.inhx32.hex"));
  ASSERT_EQ(f.dialogs.errors.size(), 1u);
  EXPECT_THAT(f.dialogs.errors[0],
              testing::StartsWith("Erreur fatale, code valide (<>0x3FFF) dans la section du "
                                  "bootloader, adresse : 0x1FA3"));
  EXPECT_THAT(f.dialogs.errors[0],
              HasSubstr(" !!\nThe file has code at 0x1FA3, inside the bootloader's region"));
  EXPECT_THAT(f.dialogs.errors[0], EndsWith("otherwise move that code below 0x1FA0."));
  EXPECT_FALSE(f.form->Running());
}

TEST(Form, PreviousFileButtonCancelsTooDuringTheRun) {
  support::ScriptedChip silent;
  silent.answerOn = 0;
  FormFixture f(silent);
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.ui.PumpUntil([&] { return f.Text(Control::kAttempts) == "2/100"; }, kBound));
  f.form->PreviousFileClicked();
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{"Programmation has been canceled !"});
}

TEST(Form, ClosingDuringARunStopsTheWorkerAndShowsNothing) {
  support::ScriptedChip silent;
  silent.answerOn = 0;
  FormFixture f(silent);
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.ui.PumpUntil([&] { return f.Text(Control::kAttempts) == "2/100"; }, kBound));
  const auto start = std::chrono::steady_clock::now();
  f.form->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(f.form->Running());
  // Close has joined the worker: whatever it left queued runs now, and must show nothing.
  f.ui.RunQueued();
  EXPECT_TRUE(f.dialogs.messages.empty());
}

// blink.inhx32.hex holds 33 words in five records: 8, 8 and 6 words from 0x0000, 8 and 3 from
// 0x0100. A code frame is 3 bytes, two per word and a checksum.
const std::vector<std::size_t> kFramePerRecord = {20, 20, 16, 20, 10};

std::vector<std::size_t> FrameSizes(const support::ScriptedPort& port) {
  std::vector<std::size_t> sizes;
  for (const auto& frame : port.frames) sizes.push_back(frame.size());
  return sizes;
}

std::size_t LoggedFrames(const std::filesystem::path& log) {
  std::size_t frames = 0;
  std::istringstream lines(ReadText(log));
  for (std::string line; std::getline(lines, line);) frames += line.starts_with(" $") ? 1 : 0;
  return frames;
}

// What the user writes under [COM] reaches the run's upload, and the window's save keeps it.
TEST(FormUploadKeys, ResetAndFrameWordsReachTheUpload) {
  struct Case {
    const char* fault;  // what the run must not do
    std::string keys;   // lines under [COM], after Port=
    int answerOn;       // the poll the chip answers
    std::vector<std::string> lineChanges;
    std::vector<std::size_t> frameSizes;
  };
  const std::vector<Case> cases = {
      {"pulse a line nobody asked for, or merge frames unasked", "", 1, {}, kFramePerRecord},
      {"ignore Reset=dtr", "Reset=dtr\r\n", 1, {"DTR+", "DTR-"}, kFramePerRecord},
      {"read Reset= case by case, or pulse DTR for RTS",
       "reset=RTS\r\n",
       1,
       {"RTS+", "RTS-"},
       kFramePerRecord},
      {"ignore ResetInvert=",
       "Reset=dtr\r\nResetInvert=1\r\n",
       1,
       {"DTR-", "DTR+"},
       kFramePerRecord},
      // Pulses before polls 1 and 3; the default of 25 would give one.
      {"ignore ResetEvery=",
       "Reset=rts\r\nResetEvery=2\r\n",
       4,
       {"RTS+", "RTS-", "RTS+", "RTS-"},
       kFramePerRecord},
      // 22 words from 0x0000 and 11 from 0x0100: a frame never spans the gap.
      {"send a frame per record when FrameWords= asks for merged frames",
       "FrameWords=127\r\n",
       1,
       {},
       {48, 26}},
      {"merge beyond FrameWords=", "FrameWords=0x10\r\n", 1, {}, {36, 16, 26}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    support::ScriptedChip chip;
    chip.answerOn = c.answerOn;
    const std::string ini = "[COM]\r\nPort=3\r\n" + c.keys;
    FormFixture f(chip, ini);
    f.Go(f.Copy("blink.inhx32.hex"));
    ASSERT_TRUE(f.Finish()) << "the upload did not end";
    EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{kBlinkSuccess});
    EXPECT_EQ(f.lineChanges, c.lineChanges);
    ASSERT_EQ(f.ports.size(), 1u);
    EXPECT_EQ(FrameSizes(*f.ports[0]), c.frameSizes);
    EXPECT_EQ(LoggedFrames(f.dir / "test.log"), c.frameSizes.size());
    // Written only by the user: the save rewrote Port= and kept every line it does not own.
    EXPECT_THAT(ReadText(f.dir / "picupload.ini"), testing::StartsWith(ini));
  }
}

TEST(FormUploadKeys, AValueThatCannotBeUsedRefusesTheRunBeforeAnythingChanges) {
  const std::string ini = "[COM]\r\nPort=3\r\nFrameWords=200\r\n";
  FormFixture f({}, ini);
  f.Go(f.Copy("blink.inhx32.hex"));
  EXPECT_EQ(f.dialogs.errors, std::vector<std::string>{
                                  "FrameWords= in [COM] of " + (f.dir / "picupload.ini").string() +
                                  " takes a number of words from 8 to 127, not '200'"});
  EXPECT_FALSE(f.form->Running());
  EXPECT_TRUE(f.openedPorts.empty());
  EXPECT_EQ(f.Text(Control::kFileName), "-");
  EXPECT_EQ(f.Text(Control::kChecksum), "-");
  EXPECT_FALSE(f.view.enabled[Control::kPreviousFile]);
  EXPECT_EQ(ReadText(f.dir / "picupload.ini"), ini);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "test.log"));
}

TEST(FormUploadKeys, APortWithoutModemLinesIsToldInTheOutcomeBoxOfThatRunOnly) {
  FormFixture f({}, "[COM]\r\nReset=dtr\r\n");
  f.modemLines = false;
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages,
            std::vector<std::string>{kSuccess +
                                     "\nNo reset pulse: This port has no modem control lines; "
                                     "reset the board by hand while the attempts count\n" +
                                     support::kBlinkNoteText});
  f.dir.Write("picupload.ini", "[COM]\r\nPort=1\r\n");
  f.form->PreviousFileClicked();
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages.back(), kBlinkSuccess);
}

// With the reset line asked for, the status bar says it is pulsed; on a port that has no such
// line it must say to reset the board by hand instead, while the attempts count.
TEST(FormUploadKeys, APortWithoutModemLinesIsNeverSaidToBePulsed) {
  support::ScriptedChip late;
  late.answerOn = 6;
  for (const bool modemLines : {true, false}) {
    SCOPED_TRACE(modemLines ? "a port with modem lines" : "a port without them");
    FormFixture f(late, "[COM]\r\nPort=3\r\nReset=dtr\r\n");
    f.modemLines = modemLines;
    f.Go(f.Copy("hello.inhx32.hex"));
    ASSERT_TRUE(f.ui.PumpUntil([&] { return f.Text(Control::kAttempts) == "3/100"; }, kBound));
    const std::string status = f.Text(Control::kStatusText);
    const std::string toolTip = f.view.toolTip[Control::kStatusText];
    ASSERT_TRUE(f.Finish());
    EXPECT_THAT(status,
                testing::StartsWith(modemLines ? "Pulsing DTR (COM3" : "Reset the board (COM3"));
    EXPECT_THAT(toolTip, testing::EndsWith(modemLines ? "pulsing the DTR line to reset the board; "
                                                        "if it does not answer, reset or switch "
                                                        "it on by hand"
                                                      : "reset or switch on the board now"));
  }
}

// RunAfterUpload=1 with a reset line: after a success, and only then, the line is pulsed once
// more, the way round the upload pulses it, on the port the upload used, which is then closed;
// the box says so after the success text. Guards against a pulse after a failure or a cancel,
// one without the key or the line, one of the wrong polarity, and a port left open.
TEST(FormUploadKeys, RunAfterUploadPulsesTheLineOnceAfterASuccessOnly) {
  const std::string pulsedDtr =
      "\nPulsed the DTR line for 50 ms to reset the board and start the new program.";
  struct Case {
    const char* fault;
    std::string keys;  // under [COM]
    bool refused;      // the chip answers its first frame "N"
    bool cancel;       // canceled while the attempts count
    bool modemLines;
    std::vector<std::string> lineChanges;
    std::string box;
  };
  const std::vector<Case> cases = {
      {"no pulse after a success",
       "Reset=dtr\r\nRunAfterUpload=1\r\n",
       false,
       false,
       true,
       {"DTR+", "DTR-", "DTR+", "DTR-"},
       kBlinkSuccess + pulsedDtr},
      {"the pulse the wrong way round",
       "Reset=rts\r\nResetInvert=1\r\nRunAfterUpload=1\r\n",
       false,
       false,
       true,
       {"RTS-", "RTS+", "RTS-", "RTS+"},
       kBlinkSuccess +
           "\nPulsed the RTS line, inverted, for 50 ms to reset the board and start the new "
           "program."},
      {"a pulse the key did not ask for",
       "Reset=dtr\r\nRunAfterUpload=0\r\n",
       false,
       false,
       true,
       {"DTR+", "DTR-"},
       kBlinkSuccess},
      {"a pulse without a reset line",
       "RunAfterUpload=1\r\n",
       false,
       false,
       true,
       {},
       kBlinkSuccess},
      {"a pulse after a refused frame",
       "Reset=dtr\r\nRunAfterUpload=1\r\n",
       true,
       false,
       true,
       {"DTR+", "DTR-"},
       ""},
      {"a pulse after a cancel",
       "Reset=dtr\r\nRunAfterUpload=1\r\n",
       false,
       true,
       true,
       {"DTR+", "DTR-"},
       "Programmation has been canceled !"},
      {"a line that did nothing said to be pulsed",
       "Reset=dtr\r\nRunAfterUpload=1\r\n",
       false,
       false,
       false,
       {},
       kSuccess +
           "\nNo reset pulse: This port has no modem control lines; reset the board by hand "
           "while the attempts count\n" +
           support::kBlinkNoteText +
           "\nNo reset pulse after the upload: This port has no modem control lines; switch the "
           "board off and on to start the new program."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    support::ScriptedChip chip;
    if (c.refused) chip.ack = [](int, int read) { return read == 1 ? "N" : ""; };
    if (c.cancel) chip.answerOn = 0;
    FormFixture f(chip, "[COM]\r\nPort=3\r\n" + c.keys);
    f.modemLines = c.modemLines;
    f.Go(f.Copy("blink.inhx32.hex"));
    if (c.cancel) {
      ASSERT_TRUE(f.ui.PumpUntil([&] { return f.Text(Control::kAttempts) == "3/100"; }, kBound));
      f.form->GoClicked();  // "Cancel !"
    }
    ASSERT_TRUE(f.Finish()) << "the upload did not end";
    ASSERT_EQ(f.dialogs.messages.size(), 1u);
    if (c.refused) {
      EXPECT_THAT(f.dialogs.messages[0], testing::StartsWith("Code Frame error at 0x0000 !!"));
      EXPECT_THAT(f.dialogs.messages[0], testing::Not(HasSubstr("ulsed")));
    } else {
      EXPECT_EQ(f.dialogs.messages[0], c.box);
    }
    EXPECT_EQ(f.lineChanges, c.lineChanges);
    ASSERT_EQ(f.ports.size(), 1u);
    EXPECT_TRUE(f.ports[0]->closed) << "the port kept for the pulse was left open";
  }
}

using support::FtdiAdapter;

link::PortInfo BuiltInPort() {
  link::PortInfo port;
  port.device = "/dev/ttyS0";
  port.transport = link::PortTransport::kBuiltIn;
  return port;
}

const std::string kFtdiById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";

// Which number a choice sets and what it writes, on either system.
TEST(PortChooser, WhatAChoiceSetsAndWrites) {
  link::PortInfo noById = FtdiAdapter();
  noById.byIdName.clear();
  link::PortInfo windowsPort;
  windowsPort.device = "COM7";
  windowsPort.friendlyName = "USB Serial Port (COM7)";
  struct Case {
    const char* fault;  // what the choice must not do
    PortNaming naming;
    link::PortChoice choice;
    int current;
    link::DeviceMap devices;
    PortAssignment expected;
  };
  const std::vector<Case> cases = {
      {"map a number other than the one the user set, for a port no number opens",
       PortNaming::kPosix,
       {"", FtdiAdapter(), {}},
       3,
       {},
       {3, {{"COM3", kFtdiById}}}},
      {"write a name that changes when the adapter is replugged elsewhere",
       PortNaming::kPosix,
       {"", FtdiAdapter(), {}},
       3,
       {{3, "/dev/ttyUSB1"}},
       {3, {{"COM3", kFtdiById}}}},
      {"leave out the node of a port that has no by-id name",
       PortNaming::kPosix,
       {"", noById, {}},
       4,
       {},
       {4, {{"COM4", "/dev/ttyUSB0"}}}},
      {"make a second number open a port a number opens already",
       PortNaming::kPosix,
       {"", FtdiAdapter(), {5}},
       3,
       {{5, kFtdiById}},
       {5, std::nullopt}},
      {"leave a port that a number opens by its node without its stable name",
       PortNaming::kPosix,
       {"", FtdiAdapter(), {5}},
       3,
       {{5, "/dev/ttyUSB0"}},
       {5, {{"COM5", kFtdiById}}}},
      {"move away from the user's number when it opens the choice too",
       PortNaming::kPosix,
       {"", FtdiAdapter(), {2, 4}},
       4,
       {{2, kFtdiById}, {4, kFtdiById}},
       {4, std::nullopt}},
      {"write an entry for a legacy port its own number opens",
       PortNaming::kPosix,
       {"", BuiltInPort(), {1}},
       3,
       {},
       {1, std::nullopt}},
      {"write [Devices] on Windows, or keep a number that opens another port",
       PortNaming::kWindows,
       {"", windowsPort, {7}},
       3,
       {{3, "/dev/x"}},
       {7, std::nullopt}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AssignChosenPort(c.choice, c.current, c.devices, c.naming), c.expected) << c.fault;
  windowsPort.device = "\\\\.\\Modem";
  EXPECT_THROW_MSG(AssignChosenPort({"", windowsPort, {}}, 3, {}, PortNaming::kWindows), Error,
                   "\\\\.\\Modem has no COM port number");
}

#ifndef _WIN32
TEST(PortChooser, ChoiceSetsTheNumberAndMapsItKeepingTheRestOfTheFile) {
  const std::string ini =
      "; my board\r\n[COM]\r\nPort=3\r\nReset=dtr\r\n[Devices]\r\ncom1 = /dev/ttyS0\r\n; end\r\n";
  FormFixture f({}, ini);
  f.presentPorts = {FtdiAdapter(), BuiltInPort()};
  f.dialogs.portChoice = 1;
  f.form->ChoosePortClicked();
  EXPECT_EQ(f.dialogs.chooserCaptions,
            std::vector<std::string>{"COM3 \u2192 /dev/ttyS2, not present"});
  // No port listed is what 3 opens: a first row keeps it, selected.
  EXPECT_EQ(
      f.dialogs.chooserRows,
      (std::vector<std::string>{"Keep COM3 \u2192 /dev/ttyS2, not present",
                                "/dev/ttyUSB0: FT232R USB UART (FTDI, 0403:6001, serial A50285BI)",
                                "/dev/ttyS0: built-in serial port"}));
  EXPECT_EQ(f.dialogs.chooserSelected, 0u);
  EXPECT_EQ(f.view.port, 3);
  const std::string mapped =
      "; my board\r\n[COM]\r\nPort=3\r\nReset=dtr\r\n[Devices]\r\ncom1 = "
      "/dev/ttyS0\r\nCOM3=" +
      kFtdiById + "\r\n; end\r\n";
  EXPECT_EQ(ReadText(f.dir / "picupload.ini"), mapped);
  EXPECT_EQ(f.view.toolTip[Control::kPort], "COM3 \u2192 " + kFtdiById + ", FT232R USB UART");

  // The built-in port: the number that opens it already, and nothing to write. 3 opens a
  // listed port now: no row to keep it, and its own row is selected.
  f.dialogs.portChoice = 1;
  f.form->ChoosePortClicked();
  EXPECT_EQ(f.dialogs.chooserRows.size(), 2u);
  EXPECT_EQ(f.dialogs.chooserSelected, 0u);
  EXPECT_EQ(f.view.port, 1);
  EXPECT_EQ(f.view.toolTip[Control::kPort], "COM1 \u2192 /dev/ttyS0, built-in serial port");
  EXPECT_EQ(ReadText(f.dir / "picupload.ini"), mapped);

  // The next run opens the mapped port by its number.
  f.dialogs.portChoice = 0;
  f.form->ChoosePortClicked();
  EXPECT_EQ(f.view.port, 3);
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.openedPorts, std::vector<int>{3});
  EXPECT_EQ(settings::LoadDeviceMap(f.dir / "picupload.ini").at(3), kFtdiById);
}

// A virtual board is a pseudo-terminal, which no listing holds: it is there all the same, and
// OK without picking keeps the port (it once switched port 9 to the only listed port, 1).
TEST(PortChooser, AMappedPseudoTerminalIsPresentAndOkAloneKeepsIt) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  TempDir links;
  const std::filesystem::path board = links / "board";
  std::filesystem::create_symlink(slave, board);
  const std::string ini = "[COM]\nPort=9\n[Devices]\nCOM9=" + board.string() + "\n";
  FormFixture f({}, ini);
  f.presentPorts = {BuiltInPort()};
  f.form->PortNumberChanged(9);
  EXPECT_EQ(f.view.toolTip[Control::kPort], "COM9 \u2192 " + board.string() + ", pseudo-terminal");
  f.dialogs.portChoiceIsSelected = true;
  f.form->ChoosePortClicked();
  EXPECT_EQ(f.dialogs.chooserRows,
            (std::vector<std::string>{"Keep COM9 \u2192 " + board.string() + ", pseudo-terminal",
                                      "/dev/ttyS0: built-in serial port"}));
  EXPECT_EQ(f.dialogs.chooserSelected, 0u);
  EXPECT_EQ(f.view.port, 9);
  EXPECT_EQ(ReadText(f.dir / "picupload.ini"), ini);
  close(master);
  // Gone, it is not present any more.
  f.form->PortNumberChanged(9);
  EXPECT_EQ(f.view.toolTip[Control::kPort], "COM9 \u2192 " + board.string() + ", not present");
}

// A file the choice cannot be written into: the box says why, the number and the file stay.
TEST(PortChooser, ChoiceThatCannotBeWrittenChangesNothing) {
  struct Case {
    const char* fault;
    std::string bytes;
    bool readOnly;
    std::string error;  // after the file's path
  };
  const std::vector<Case> cases = {
      {"write over a file it cannot read whole", std::string("[COM]\nPort=4\n\0[Mine]\n", 21),
       false, " (it contains a NUL byte): the defaults are used and the file is left as it is."},
      {"replace a read-only file", "[COM]\nPort=4\n", true, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    FormFixture f({}, "[COM]\nPort=4\n");
    const auto ini = f.dir.Write("picupload.ini", c.bytes);  // changed since start-up
    if (c.readOnly) std::filesystem::permissions(ini, std::filesystem::perms::owner_read);
    f.presentPorts = {FtdiAdapter()};
    f.dialogs.portChoice = 1;  // below the row that keeps port 4
    f.form->ChoosePortClicked();
    ASSERT_EQ(f.dialogs.errors.size(), 1u);
    EXPECT_EQ(f.dialogs.errors[0],
              (c.readOnly ? "Unable to write to " : "Unable to read ") + ini.string() + c.error);
    EXPECT_EQ(f.view.port, 4);
    EXPECT_EQ(ReadText(ini), c.bytes);
    std::filesystem::permissions(ini, std::filesystem::perms::owner_all);
  }
}
#else
TEST(PortChooser, ChoiceSetsTheComNumberAndWritesNothing) {
  FormFixture f;
  link::PortInfo port;
  port.device = "COM7";
  port.friendlyName = "USB Serial Port (COM7)";
  port.transport = link::PortTransport::kUsb;
  f.presentPorts = {port};
  f.dialogs.portChoice = 1;
  f.form->ChoosePortClicked();
  EXPECT_EQ(f.dialogs.chooserCaptions, std::vector<std::string>{"COM1 \u2192 not present"});
  EXPECT_EQ(f.dialogs.chooserRows,
            (std::vector<std::string>{"Keep COM1 \u2192 not present", "USB Serial Port (COM7)"}));
  EXPECT_EQ(f.view.port, 7);
  EXPECT_EQ(f.view.toolTip[Control::kPort], "COM7 \u2192 USB Serial Port (COM7)");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "picupload.ini"));
}
#endif

TEST(PortChooser, CancelNoPortsAndAListingFailure) {
  FormFixture f({}, "[COM]\nPort=2\n");
  f.form->ChoosePortClicked();  // cancelled, with no port to offer
  ASSERT_EQ(f.dialogs.chooserCaptions.size(), 1u);
  EXPECT_THAT(f.dialogs.chooserCaptions[0], EndsWith("not present\nNo serial port found"));
  // The only row keeps the port ("COM2 \u2192 /dev/ttyS1, not present"; on Windows without the
  // device).
  EXPECT_EQ(f.dialogs.chooserRows,
            std::vector<std::string>{"Keep " + link::CurrentPortText(2, {}, {})});
  EXPECT_EQ(f.view.port, 2);
  EXPECT_EQ(ReadText(f.dir / "picupload.ini"), "[COM]\nPort=2\n");
  EXPECT_EQ(f.view.toolTip[Control::kChoosePort], "Serial ports");

  f.listingFailure = "Unable to list the serial ports: Permission denied";
  f.form->PortNumberChanged(5);
  EXPECT_EQ(f.view.toolTip[Control::kPort], *f.listingFailure);
  f.form->ChoosePortClicked();
  EXPECT_EQ(f.dialogs.chooserCaptions.size(), 1u) << "a chooser without the ports opened";
  EXPECT_EQ(f.dialogs.errors, std::vector<std::string>{*f.listingFailure + "."});
}

TEST(FileDate, DosResolutionNamesAndRange) {
  const LocaleNames names = FakeView().Locale();
  const LocalTime t{2026, 12, 16, 9, 5, 7};
  EXPECT_EQ(DosDateTime(t), (LocalTime{2026, 12, 16, 9, 5, 6}));
  EXPECT_EQ(FileDateText(DosDateTime(t), names), "Wednesday, 16. December 2026 09:05:06");
  EXPECT_EQ(Weekday({2000, 2, 29, 0, 0, 0}), 2);  // a Tuesday
  EXPECT_THROW(DosDateTime({1979, 12, 31, 23, 59, 0}), Error);
  EXPECT_THROW(DosDateTime({2108, 1, 1, 0, 0, 0}), Error);
  EXPECT_NO_THROW(DosDateTime({1980, 1, 1, 0, 0, 0}));
  EXPECT_EQ(DateTimeValue({1899, 12, 31, 12, 0, 0}), 1.5);
  EXPECT_EQ(GetFileDate(Fixture("none.hex")), std::nullopt);
}

TEST(ErrorBox, AppendsAPeriodAfterCharactersAboveIt) {
  EXPECT_EQ(ErrorBoxText("line : 12"), "line : 12.");
  EXPECT_EQ(ErrorBoxText("Disk full"), "Disk full.");
  EXPECT_EQ(ErrorBoxText("proceed !"), "proceed !");
  EXPECT_EQ(ErrorBoxText("done."), "done.");
  EXPECT_EQ(ErrorBoxText("?!"), "?!");
  EXPECT_EQ(ErrorBoxText("d\xC3\xA9j\xC3\xA0"), "d\xC3\xA9j\xC3\xA0.");  // "déjà"
}

TEST(ControlTable, EveryControlInsideTheClientAreaAndNoOverlap) {
  for (const ControlSpec& a : kControls) {
    if (a.kind == Kind::kStatusPanel) continue;
    EXPECT_GE(a.x, 0) << a.name;
    EXPECT_LE(a.x + a.width, kClientWidth) << a.name;
    EXPECT_LE(a.y + a.height, kClientHeight) << a.name;
  }
  // Labels take their text's size and panels sit in the bar: the sized controls must not meet.
  for (const ControlSpec& a : kControls)
    for (const ControlSpec& b : kControls) {
      if (&a >= &b || a.width == 0 || b.width == 0 || a.kind == Kind::kStatusPanel ||
          b.kind == Kind::kStatusPanel)
        continue;
      const bool apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y ||
                         b.y + b.height <= a.y;
      EXPECT_TRUE(apart) << a.name << " overlaps " << b.name;
    }
  EXPECT_STREQ(Spec(Control::kProtectBootloader).name, "protectBootloaderBox");
  EXPECT_EQ(Spec(Control::kStatusBar).y + Spec(Control::kStatusBar).height, kClientHeight);
}

}  // namespace
}  // namespace picupload::window
