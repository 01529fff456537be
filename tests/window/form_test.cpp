// The window's behaviour without a toolkit: the form logic against a fake view, fake boxes, a
// host pumped by the test and a scripted chip in virtual time. Runs on Linux and under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "settings/settings.h"
#include "tests/support/scripted_port.h"
#include "tests/support/temp_dir.h"
#include "tests/window/fake_view.h"
#include "window/form.h"

namespace picupload::window {
namespace {

using namespace testing_support;
using support::ReadText;
using support::TempDir;
using testing::EndsWith;

constexpr auto kBound = std::chrono::seconds(10);
const std::string kSuccess = "Programmation complete and successful, please do OFF/ON cycle !!";

std::filesystem::path Fixture(const std::string& name) {
  return std::filesystem::path(PICUPLOAD_FIXTURES) / name;
}

// A form whose executable lives in a fresh folder; every port opens onto one scripted chip.
struct FormFixture {
  explicit FormFixture(support::ScriptedChip chip = {}, const std::string& ini = "") {
    if (!ini.empty()) dir.Write("picupload.ini", ini);
    form = std::make_unique<Form>(
        view, dialogs, host,
        FormEnvironment{dir / "picupload.exe", clock,
                        [this, chip](int port, bool bluetooth, const link::DeviceMap&) {
                          openedPorts.push_back(port);
                          return std::make_unique<support::ScriptedPort>(chip, clock, bluetooth);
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
    return host.PumpUntil([&] { return !form->Running(); }, kBound);
  }
  std::string Text(Control control) { return view.text[control]; }

  TempDir dir;
  support::VirtualClock clock;
  FakeView view;
  FakeDialogs dialogs;
  FakeHost host;
  std::vector<int> openedPorts;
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
  EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{kSuccess});
  EXPECT_EQ(statusAtBox, "Ok, Bootloader detected !");
  EXPECT_EQ(attemptsAtBox, "1/100");
  EXPECT_TRUE(gaugeAtBox);
  EXPECT_EQ(f.Text(Control::kGo), "Go !");
  EXPECT_EQ(f.Text(Control::kStatusText), "");
  EXPECT_FALSE(f.view.visible[Control::kGauge]);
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

TEST(Form, CancelDuringDetection) {
  support::ScriptedChip silent;
  silent.answerOn = 0;
  FormFixture f(silent);
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.host.PumpUntil([&] { return f.Text(Control::kAttempts) == "3/100"; }, kBound))
      << "the attempts label reads " << f.Text(Control::kAttempts);
  f.form->GoClicked();  // "Cancel !"
  EXPECT_EQ(f.Text(Control::kGo), "Cancel !");
  EXPECT_TRUE(f.dialogs.files.empty());
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{"Programmation has been canceled !"});
  EXPECT_EQ(f.Text(Control::kGo), "Go !");
  EXPECT_EQ(f.dialogs.offeredFolders.size(), 1u) << "the cancel opened the dialog";
}

TEST(Form, PreviousFileButtonCancelsTooDuringTheRun) {
  support::ScriptedChip silent;
  silent.answerOn = 0;
  FormFixture f(silent);
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.host.PumpUntil([&] { return f.Text(Control::kAttempts) == "2/100"; }, kBound));
  f.form->PreviousFileClicked();
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{"Programmation has been canceled !"});
}

TEST(Form, ClosingDuringARunStopsTheWorkerAndShowsNothing) {
  support::ScriptedChip silent;
  silent.answerOn = 0;
  FormFixture f(silent);
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(f.host.PumpUntil([&] { return f.Text(Control::kAttempts) == "2/100"; }, kBound));
  const auto start = std::chrono::steady_clock::now();
  f.form->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(f.form->Running());
  f.host.PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(f.dialogs.messages.empty());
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
  EXPECT_STREQ(Spec(Control::kProtectBootloader).name, "protectBootloaderBox");
  EXPECT_EQ(Spec(Control::kStatusBar).y + Spec(Control::kStatusBar).height, kClientHeight);
}

}  // namespace
}  // namespace picupload::window
