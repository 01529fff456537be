// The settings file through the window: read at start-up, saved by a run, and the files it must
// never destroy. The file alone is tested in tests/settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCheckBox>
#include <QSpinBox>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qt/main_window.h"
#include "settings/settings.h"
#include "tests/qt/window_fixture.h"
#include "tests/support/expect_throw.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unreadable_settings.h"
#include "tests/support/worker_texts.h"

namespace picupload::ui {
namespace {

using namespace testing_support;
using namespace std::string_literals;
using support::ReadText;
using support::TempDir;
using namespace settings;

// The folder the open dialog is offered when the settings give none; the first test matches it
// after the file could not be read.
const std::string kDefaultDir = "E:\\Projets\\Tarvosk\\Soft\\Pic\\progr\\";

// Replaces every `mark` in `text` with `by`; the search resumes after the inserted text, so a `by`
// that contains `mark` is not scanned again. Example: marking "@SIM@" in "x=@SIM@" with
// "/dev/pts/3" gives "x=/dev/pts/3".
std::string Replaced(std::string text, const std::string& mark, const std::string& by) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

// What a path is, down to its bytes and identity: equal snapshots mean nothing touched it.
std::string Snapshot(const std::filesystem::path& path) {
  // lstat describes a symlink itself, not its target, so a link swapped or retargeted shows up as
  // a change.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  std::string text = "mode " + std::to_string(info.st_mode) + " inode " +
                     std::to_string(info.st_ino) + " size " + std::to_string(info.st_size) +
                     " mtime " + std::to_string(info.st_mtim.tv_sec) + "." +
                     std::to_string(info.st_mtim.tv_nsec);
  // Bytes are added only when the file can be read, so an unreadable file still gets a snapshot
  // from its metadata alone.
  if (S_ISREG(info.st_mode) && ::access(path.c_str(), R_OK) == 0)
    text += " bytes " + ReadText(path);
  // A directory is described by each entry's own snapshot, taken recursively.
  if (S_ISDIR(info.st_mode))
    for (const auto& entry : std::filesystem::directory_iterator(path))
      text += " [" + entry.path().filename().string() + ": " + Snapshot(entry.path()) + "]";
  return text;
}

// Follows symlinks and keeps only the permission, setuid, setgid and sticky bits, so it compares
// directly with a cast `perms` value: a regular file of mode 0100600 gives 0600.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Starts a window beside `dir`'s settings file within a bound, even when reading it would block.
std::unique_ptr<MainWindow> StartWindow(FakeDialogs& dialogs, const TempDir& dir) {
  // The window reads the settings file beside `dir / "picupload"`.
  const auto ini = dir / "picupload.ini";
  std::optional<FifoRelease> release;
  // The release opens the FIFO for writing only after 3 s, well past the 2 s bound below. If it
  // has not fired, the window never blocked in open().
  if (std::filesystem::is_fifo(ini)) release.emplace(ini, 3000);
  const auto start = std::chrono::steady_clock::now();
  auto window = std::make_unique<MainWindow>(dialogs, dir / "picupload");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "reading the settings file held the window";
  // `release` is destroyed on return, which stops and joins its thread, so it cannot release
  // anything once this check is done.
  if (release) {
    EXPECT_FALSE(release->Released()) << "the window waited for a FIFO writer";
  }
  window->show();
  return window;
}

// A run that reaches the save; port 255 has no device, so the upload fails at once.
void RunOnce(FakeDialogs& dialogs, MainWindow& window, const QString& hex) {
  // Port 255 is mapped to no device, so the run fails right after the save this helper exists to
  // reach.
  window.portSpin->setValue(255);
  dialogs.files.push_back(hex);
  window.GoClicked();
  ASSERT_TRUE(window.WaitForIdle(15000)) << "the upload did not end in 15 s";
}

TEST(SettingsWindow, UnreadableFileGivesTheDefaultsAMessageAndIsNeverWritten) {
  for (const support::UnreadableSettings& c : support::UnreadableSettingsFiles()) {
    SCOPED_TRACE(c.kind);
    // Cases that depend on permissions are skipped for root, which would read the file anyway.
    if (!c.unreadableByRoot && ::geteuid() == 0) continue;  // root reads it all the same
    TempDir dir;
    const auto ini = dir / "picupload.ini";
    c.make(ini);
    const std::string before = Snapshot(ini);
    const QString hex = CopyFixture(dir, "blink.inhx32.hex", "blink.hex");
    const std::string problem = support::UnreadableSettingsProblem(ini, c.reason);

    FakeDialogs dialogs;
    const auto window = StartWindow(dialogs, dir);
    // The message about the file may arrive only after start-up, so events are processed until it
    // shows, for up to 2 s.
    ASSERT_TRUE(PumpUntil([&] { return !dialogs.errors.empty(); }, 2000))
        << "no message about the settings file";
    EXPECT_EQ(dialogs.errors, std::vector<QString>{QString::fromStdString(problem) + "."});
    // Port 1 and Bluetooth off are the defaults used when the file cannot be read.
    EXPECT_EQ(window->portSpin->value(), 1);
    EXPECT_FALSE(window->bluetoothBox->isChecked());
    // What the command-line program learns from the same file.
    const DeviceMapReport devices = LoadDeviceMapReport(ini);
    EXPECT_EQ(devices.problem, problem);
    EXPECT_TRUE(devices.devices.empty());

    // Two runs that would save: the upload goes on, the file stays, the message came once.
    RunOnce(dialogs, *window, hex);
    RunOnce(dialogs, *window, hex);
    // The folder stored in the unreadable file is not used: the dialog starts in the default
    // folder.
    EXPECT_EQ(dialogs.offeredDirs.at(0), QString::fromStdString(kDefaultDir));
    // Two outcome boxes show that both uploads reached their end despite the settings problem.
    EXPECT_EQ(dialogs.messages.size(), 2u) << "the uploads did not run";
    // One error in total: the problem is reported at start-up and not again by either save.
    EXPECT_EQ(dialogs.errors.size(), 1u);
    EXPECT_EQ(Snapshot(ini), before);
    EXPECT_THROW_MSG(SaveSettings(ini, {}), UnreadableSettings, problem);
    EXPECT_EQ(Snapshot(ini), before);
    std::error_code ignored;
    // Gives the owner rights back so TempDir can remove the file; the error_code overload keeps a
    // failure here from throwing.
    std::filesystem::permissions(ini, std::filesystem::perms::owner_all, ignored);
  }
}

TEST(SettingsWindow, FileThatBreaksAfterStartUpIsKeptFromThenOn) {
  TempDir dir;
  // The file is readable at start-up, so port 4 is loaded from it.
  dir.Write("picupload.ini", "[COM]\nPort=4\n");
  const QString hex = CopyFixture(dir, "blink.inhx32.hex", "blink.hex");
  FakeDialogs dialogs;
  const auto window = StartWindow(dialogs, dir);
  EXPECT_EQ(window->portSpin->value(), 4);
  // The `s` suffix builds a std::string, keeping the NUL byte and everything after it; without it,
  // the text would end at the NUL.
  const auto ini = dir.Write("picupload.ini", "[COM]\nPort=4\n\0[Mine]\n"s);
  const std::string before = Snapshot(ini);
  RunOnce(dialogs, *window, hex);
  RunOnce(dialogs, *window, hex);
  // Two runs give a single error, and the file keeps its broken contents.
  EXPECT_EQ(dialogs.errors,
            std::vector<QString>{"Unable to read " + Text(ini) +
                                 " (it contains a NUL byte): the defaults are used and the file "
                                 "is left as it is."});
  EXPECT_EQ(dialogs.messages.size(), 2u) << "the uploads did not run";
  EXPECT_EQ(Snapshot(ini), before);
}

TEST(SettingsWindow, ReadOnlyFileIsNotReplacedAndNoUploadStarts) {
  TempDir dir;
  const auto ini = dir.Write("picupload.ini", "[COM]\nPort=4\n");
  // A read-only file can still be read, so the window starts normally; it is the save made by GO
  // that fails.
  std::filesystem::permissions(ini, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::group_read |
                                        std::filesystem::perms::others_read);
  const std::string before = Snapshot(ini);
  const QString hex = CopyFixture(dir, "blink.inhx32.hex", "blink.hex");
  FakeDialogs dialogs;
  const auto window = StartWindow(dialogs, dir);
  dialogs.files.push_back(hex);
  window->GoClicked();
  EXPECT_EQ(dialogs.errors, std::vector<QString>{"Unable to write to " + Text(ini) + "."});
  // A failed save stops the run before any worker starts, so neither an outcome box nor test.log
  // appears.
  EXPECT_FALSE(window->Running());
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "test.log"));
  EXPECT_EQ(Snapshot(ini), before);
}

TEST(SettingsWindow, RunSavesIntoTheFileAsItIs) {
  struct Case {
    const char* fault;  // what the save must not do
    std::string before;
    std::filesystem::perms mode;
    std::string after;  // @SIM@ the simulator's device, @DIR@ the folder of the HEX file
  };
  using std::filesystem::perms;
  // In the first case, sections the file lacks are appended after its last line, with its CR LF
  // endings. In the second, the existing keys are edited where they stand, and the spacing around
  // them is kept.
  const std::vector<Case> cases = {
      {"turn CR LF into LF or widen an owner-only mode",
       "; mine\r\n[Devices]\r\nCOM1=@SIM@\r\n[COM]\r\nPort=3\r\n",
       perms::owner_read | perms::owner_write,
       "; mine\r\n[Devices]\r\nCOM1=@SIM@\r\n[COM]\r\nPort=1\r\n\r\n[Paths]\r\nDefault=@DIR@/\r\n"
       "\r\n[BlueTooth]\r\nEnabled=0\r\n"},
      {"lose the group's read right, unknown lines, spacing or the last line's missing line end",
       "[Devices]\nCOM1=@SIM@\nnot a setting\n[Paths]\n  default = /old/   \n[COM]\nPort = 7\n"
       "[BlueTooth]\nEnabled=1\n; last words",
       perms::owner_read | perms::owner_write | perms::group_read,
       "[Devices]\nCOM1=@SIM@\nnot a setting\n[Paths]\n  default = @DIR@/\n[COM]\nPort = 1\n"
       "[BlueTooth]\nEnabled=0\n; last words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    picboot::Simulator sim;
    TempDir dir;
    // The device map has to point at this simulator before the window starts, so the run really
    // uploads.
    const auto ini = dir.Write("picupload.ini", Replaced(c.before, "@SIM@", sim.SlavePath()));
    // The mode is set after writing, so the file starts with exactly the mode under test.
    std::filesystem::permissions(ini, c.mode);
    const QString hex = CopyFixture(dir, "blink.inhx32.hex", "blink.hex");
    FakeDialogs dialogs;
    const auto window = StartWindow(dialogs, dir);
    // Port 1 is mapped to the simulator, and these two values are what `after` expects as Port=1
    // and Enabled=0.
    window->portSpin->setValue(1);
    window->bluetoothBox->setChecked(false);
    dialogs.files.push_back(hex);
    window->GoClicked();
    ASSERT_TRUE(window->WaitForIdle(15000)) << "the upload did not end in 15 s";
    EXPECT_EQ(dialogs.messages,
              std::vector<QString>{QString::fromStdString(std::string(support::kSuccessBox) + "\n" +
                                                          support::kBlinkNoteText)});
    EXPECT_TRUE(dialogs.errors.empty());
    // @DIR@ stands for the folder of the HEX file picked, which is the temporary folder.
    EXPECT_EQ(ReadText(ini),
              Replaced(Replaced(c.after, "@SIM@", sim.SlavePath()), "@DIR@", dir.Path().string()));
    // The save has to leave the file's mode exactly as it was.
    EXPECT_EQ(ModeOf(ini), static_cast<mode_t>(c.mode));
  }
}

}  // namespace
}  // namespace picupload::ui
