// The settings file alone: its values, its edits, and the files it must never destroy. Runs on
// Linux and, cross-built, under Wine, where the Win32 branch reads and replaces the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/support/expect_throw.h"
#ifndef _WIN32
#include "tests/support/system_call_faults.h"
#endif
#include "tests/support/temp_dir.h"
#include "tests/support/unreadable_settings.h"

namespace picupload::settings {
namespace {

using namespace std::string_literals;
using support::ReadText;
using support::TempDir;

const std::string kDefaultDir = "E:\\Projets\\Tarvosk\\Soft\\Pic\\progr\\";

std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST(Settings, IntegersAndNamesReadAsTheWindowReadsThem) {
  for (const auto& [value, expected] : std::vector<std::pair<std::string, int>>{{"12", 12},
                                                                                {"+7", 7},
                                                                                {"-3", -3},
                                                                                {"0x0C", 12},
                                                                                {"$0c", 12},
                                                                                {"0X1f", 31},
                                                                                {"", 1},
                                                                                {"abc", 1},
                                                                                {"12a", 1},
                                                                                {"0x", 1},
                                                                                {" 5", 1},
                                                                                {"99999999999", 1}})
    EXPECT_EQ(ParseIniInteger(value, 1), expected) << value;

  TempDir dir;
  // Sections and keys in any case; a repeated key gives its first value.
  const auto path = dir.Write("other.ini", "[com]\nPORT=0x0C\nport=3\n[bluetooth]\nenabled=2\n");
  const SettingsReport loaded = LoadSettingsReport(path);
  EXPECT_EQ(loaded.problem, std::nullopt);
  EXPECT_EQ(loaded.settings.port, 12);
  EXPECT_TRUE(loaded.settings.bluetooth);
  // A missing file: the defaults, nothing reported.
  const SettingsReport missing = LoadSettingsReport(dir / "none.ini");
  EXPECT_EQ(missing.problem, std::nullopt);
  EXPECT_EQ(missing.settings.initialFolder, kDefaultDir);
  EXPECT_EQ(LoadDeviceMapReport(dir / "none.ini").problem, std::nullopt);
}

// A save changes the values of its three keys and nothing else of the file.
TEST(Settings, SaveChangesItsValuesAndKeepsEveryOtherByte) {
  struct Case {
    const char* fault;  // what the save must not do to the file
    std::string before;
    Settings settings;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"write a new file with other line ends than LF",
       "",
       {12, true, "/fw/"},
       "[COM]\nPort=12\n\n[Paths]\nDefault=/fw/\n\n[BlueTooth]\nEnabled=1\n"},
      {"drop comments, unknown lines and sections, or the text after a last line without its "
       "line end",
       "; mine\n[Devices]\nCOM12=/dev/rfcomm0\nnot a setting\n[BlueTooth]\n  enabled = 0  \n; end",
       {12, true, "/fw/"},
       "; mine\n[Devices]\nCOM12=/dev/rfcomm0\nnot a setting\n[BlueTooth]\n  enabled = 1\n; end\n"
       "\n[COM]\nPort=12\n\n[Paths]\nDefault=/fw/\n"},
      {"leave a repeated key's other value for a reader to find",
       "[com]\nport=3\nPort=4\n",
       {12, false, "/fw/"},
       "[com]\nport=12\nPort=12\n\n[Paths]\nDefault=/fw/\n\n[BlueTooth]\nEnabled=0\n"},
      {"put a missing key anywhere but after the first run's last entry",
       "[COM]\nX=1\n; about Y\n[Other]\nY=2\n[COM]\nZ=3\n",
       {5, false, "/fw/"},
       "[COM]\nX=1\nPort=5\n; about Y\n[Other]\nY=2\n[COM]\nZ=3\n\n[Paths]\nDefault=/fw/\n\n"
       "[BlueTooth]\nEnabled=0\n"},
      {"lose the CR LF line ends or the UTF-8 signature",
       "\xEF\xBB\xBF[COM]\r\nPort=5\r\n",
       {12, true, "/fw/"},
       "\xEF\xBB\xBF[COM]\r\nPort=12\r\n\r\n[Paths]\r\nDefault=/fw/\r\n\r\n[BlueTooth]\r\n"
       "Enabled=1\r\n"},
      {"let a \"[\" still waiting for its name at the end take a new section's header as it",
       "[Devices]\nCOM1=/x\n[\n",
       {12, true, "/fw/"},
       "[Devices]\nCOM1=/x\n\n[COM]\nPort=12\n\n[Paths]\nDefault=/fw/\n\n[BlueTooth]\nEnabled=1\n"
       "[\n"},
      {"write or drop the keys only the user writes",
       "[COM]\nPort=3\nReset=dtr\nResetInvert=1\nResetEvery=5\nFrameWords=127\n",
       {12, true, "/fw/"},
       "[COM]\nPort=12\nReset=dtr\nResetInvert=1\nResetEvery=5\nFrameWords=127\n\n[Paths]\n"
       "Default=/fw/\n\n[BlueTooth]\nEnabled=1\n"},
      {"store a folder whose line break would make a line of its own",
       "[Paths]\nDefault=/old/\n",
       {1, false, "/a\n[COM]\nPort=9/"},
       "[Paths]\nDefault=/old/\n\n[COM]\nPort=1\n\n[BlueTooth]\nEnabled=0\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.Write("picupload.ini", c.before);
    SaveSettings(path, c.settings);
    EXPECT_EQ(ReadText(path), c.after) << "must not " << c.fault;
    EXPECT_EQ(LoadSettings(path).port, c.settings.port) << c.fault;
    // The fuzzer edits and reads in memory: what it finds must be what the file would hold.
    EXPECT_EQ(SettingsTextWith(c.before, c.settings, path), c.after) << c.fault;
    const SettingsReport inMemory = ParseSettingsText(c.after, path);
    const Settings fromFile = LoadSettings(path);
    EXPECT_EQ(inMemory.problem, std::nullopt);
    EXPECT_EQ(inMemory.settings.port, fromFile.port) << c.fault;
    EXPECT_EQ(inMemory.settings.bluetooth, fromFile.bluetooth) << c.fault;
    EXPECT_EQ(inMemory.settings.initialFolder, fromFile.initialFolder) << c.fault;
    EXPECT_EQ(ParseDeviceMapText(c.after, path).devices, LoadDeviceMap(path)) << c.fault;
  }
}

// A choice in the port chooser: one [Devices] entry set, every other byte kept.
TEST(Settings, DevicesEntryChangesItsPortsEntryOnly) {
  struct Case {
    const char* fault;  // what the save must not do to the file
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"fail to make a new file", "", "[Devices]\nCOM3=/dev/x\n"},
      {"lose other entries, comments or the CR LF line ends",
       "[COM]\r\nPort=3\r\n[Devices]\r\nCOM1=/dev/ttyS0\r\n; end\r\n",
       "[COM]\r\nPort=3\r\n[Devices]\r\nCOM1=/dev/ttyS0\r\nCOM3=/dev/x\r\n; end\r\n"},
      {"add a second entry for a port written in another spelling", "[devices]\ncom03 = /dev/old\n",
       "[devices]\ncom03 = /dev/x\n"},
      {"leave an entry a reader may take for the port", "[Devices]\nCOM3=/a\nCom03=/b\nCOM4=/c\n",
       "[Devices]\nCOM3=/dev/x\nCom03=/dev/x\nCOM4=/c\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.Write("picupload.ini", c.before);
    SaveDevicesEntry(path, {"COM3", "/dev/x"});
    EXPECT_EQ(ReadText(path), c.after) << "must not " << c.fault;
    EXPECT_EQ(LoadDeviceMap(path).at(3), "/dev/x") << c.fault;
  }
}

#ifndef _WIN32
// A picupload.ini that is a link (to a file kept in a dotfiles folder, say) stays a link: the
// save writes the file it leads to, and makes it when the link dangles, rather than putting a
// regular file in the link's place and leaving its target unmade.
TEST(Settings, SaveThroughALinkWritesTheFileItLeadsToAndKeepsTheLink) {
  const std::string saved = "[COM]\nPort=3\n\n[Paths]\nDefault=/fw/\n\n[BlueTooth]\nEnabled=0\n";
  const struct {
    const char* kind;
    std::string before;      // the target's text; empty: the link dangles
    bool relative;           // the link names its target from its own folder
    bool throughSecondLink;  // picupload.ini -> other.ini -> real/real.ini
  } cases[] = {
      {"a link to a file", "[Devices]\nCOM3=/dev/ttyUSB0\n", false, false},
      {"a relative link to a file", "[Devices]\nCOM3=/dev/ttyUSB0\n", true, false},
      {"a dangling link", "", false, false},
      {"a dangling relative link", "", true, false},
      {"a link to a dangling link", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    const auto real = dir / "real" / "real.ini";
    if (!c.before.empty()) dir.Write("real/real.ini", c.before);
    const auto link = dir / "picupload.ini";
    const std::filesystem::path target =
        c.relative ? std::filesystem::path("real") / "real.ini" : real;
    if (c.throughSecondLink) {
      std::filesystem::create_symlink(target, dir / "other.ini");
      std::filesystem::create_symlink("other.ini", link);
    } else {
      std::filesystem::create_symlink(target, link);
    }
    SaveSettings(link, {3, false, "/fw/"});
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), c.throughSecondLink ? "other.ini" : target);
    EXPECT_EQ(ReadText(real), c.before.empty() ? saved : c.before + "\n" + saved);
    EXPECT_EQ(LoadSettings(link).initialFolder, "/fw/");
    // No temporary file left beside the link or the file.
    EXPECT_EQ(NamesIn(dir / "real"), std::vector<std::string>{"real.ini"});
  }
}

TEST(Settings, SaveThroughALinkIntoAMissingFolderIsRefusedAndTheLinkKept) {
  TempDir dir;
  const auto link = dir / "picupload.ini";
  const auto gone = dir / "unmounted" / "picupload.ini";
  std::filesystem::create_symlink(gone, link);
  EXPECT_THROW_MSG(SaveSettings(link, {3, false, "/fw/"}), Error,
                   "Unable to write to " + link.string() + ": it is a link to " + gone.string() +
                       ", and its folder " + (dir / "unmounted").string() +
                       " does not exist; make that folder, or point the link elsewhere");
  EXPECT_THROW_MSG(SaveDevicesEntry(link, {"COM3", "/dev/x"}), Error,
                   "Unable to write to " + link.string() + ": it is a link to " + gone.string() +
                       ", and its folder " + (dir / "unmounted").string() +
                       " does not exist; make that folder, or point the link elsewhere");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), gone);
  EXPECT_FALSE(std::filesystem::exists(dir / "unmounted"));
}

// The file's open, read and write calls go through the seam of common/system_calls.h: each one
// fails with EINTR once before it goes through, and a read or write moves 5 bytes at most, yet
// the save writes the whole text and the load reads the whole file.
TEST(Settings, SaveAndLoadGoThroughInterruptedCallsAndShortTransfers) {
  using testing::ElementsAre;
  using testing::Pair;
  TempDir dir;
  const std::string before = "; mine\n[COM]\nPort=7\n";  // 20 bytes
  const auto path = dir.Write("picupload.ini", before);
  const std::string after =
      "; mine\n[COM]\nPort=12\n\n[Paths]\nDefault=/fw/\n\n[BlueTooth]\nEnabled=1\n";
  ASSERT_EQ(after.size(), 66u);
  {
    const support::InjectedFaults faults({.interruptEachCall = true, .maxBytesPerCall = 5});
    SaveSettings(path, {12, true, "/fw/"});
    // Two opens: the file read, the temporary file written. Reads: four of 5 bytes and the one
    // that finds the end. Writes: thirteen of 5 bytes and the last byte.
    EXPECT_THAT(faults.Interruptions(),
                ElementsAre(Pair("open", 2), Pair("read", 5), Pair("write", 14)));
  }
  EXPECT_EQ(ReadText(path), after);
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picupload.ini"});
  {
    const support::InjectedFaults faults({.interruptEachCall = true, .maxBytesPerCall = 5});
    const SettingsReport loaded = LoadSettingsReport(path);
    EXPECT_EQ(loaded.problem, std::nullopt);
    EXPECT_EQ(loaded.settings.port, 12);
    EXPECT_TRUE(loaded.settings.bluetooth);
    EXPECT_EQ(loaded.settings.initialFolder, "/fw/");
    // Thirteen reads of 5 bytes, the last byte, and the end.
    EXPECT_THAT(faults.Interruptions(), ElementsAre(Pair("open", 1), Pair("read", 15)));
  }
}

// A write that takes nothing (a full device) or a close that reports an error: the save fails,
// the old file stays whole and the temporary file goes.
TEST(Settings, WriteThatTakesNothingOrFailedCloseLeavesTheOldFile) {
  const struct {
    const char* fault;
    support::SystemCallFaults faults;
  } cases[] = {
      {"a write that takes nothing", {.writeTakesNothing = true}},
      {"a close that reports EIO", {.closeError = EIO}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    const auto path = dir.Write("picupload.ini", "[COM]\nPort=7\n");
    {
      const support::InjectedFaults faults(c.faults);
      EXPECT_THROW_MSG(SaveSettings(path, {9, false, "/fw/"}), Error,
                       "Unable to write to " + path.string());
    }
    EXPECT_EQ(ReadText(path), "[COM]\nPort=7\n");
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picupload.ini"});
  }
}

// Restores the file size limit and the signal it raises.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_{};
};

#endif

TEST(Settings, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  TempDir dir;
  const auto missing = dir / "no-such-folder" / "picupload.ini";
  EXPECT_THROW_MSG(SaveSettings(missing, {}), Error, "Unable to write to " + missing.string());
#ifndef _WIN32
  // The disk fills up while the new text is written.
  const auto path = dir.Write("picupload.ini", "[COM]\nPort=7\n");
  {
    const FileSizeLimit limit(8);
    EXPECT_THROW_MSG(SaveSettings(path, {9, false, "/fw/"}), Error,
                     "Unable to write to " + path.string());
  }
  EXPECT_EQ(ReadText(path), "[COM]\nPort=7\n");
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picupload.ini"});
#endif
}

// Each file the settings cannot be read from whole: the defaults with a problem that names the
// reason, the same for the command line's [Devices], and a save that refuses to touch it.
TEST(Settings, UnreadableFileGivesTheDefaultsAndIsNeverWritten) {
  for (const support::UnreadableSettings& c : support::UnreadableSettingsFiles()) {
    SCOPED_TRACE(c.kind);
#ifndef _WIN32
    if (!c.unreadableByRoot && ::geteuid() == 0) continue;  // root reads it all the same
#endif
    TempDir dir;
    const auto ini = dir / "picupload.ini";
    c.make(ini);
    const std::string bytes = std::filesystem::is_regular_file(ini) ? ReadText(ini) : "folder";
    const std::string problem = support::UnreadableSettingsProblem(ini, c.reason);
    const SettingsReport loaded = LoadSettingsReport(ini);
    EXPECT_EQ(loaded.problem, problem);
    EXPECT_EQ(loaded.settings.port, 1);
    EXPECT_FALSE(loaded.settings.bluetooth);
    EXPECT_EQ(loaded.settings.initialFolder, kDefaultDir);
    const DeviceMapReport devices = LoadDeviceMapReport(ini);
    EXPECT_EQ(devices.problem, problem);
    EXPECT_TRUE(devices.devices.empty());
    EXPECT_THROW_MSG(SaveSettings(ini, {12, true, "/fw/"}), UnreadableSettings, problem);
    EXPECT_THROW_MSG(SaveDevicesEntry(ini, {"COM3", "/dev/ttyUSB0"}), UnreadableSettings, problem);
    EXPECT_EQ(std::filesystem::is_regular_file(ini) ? ReadText(ini) : "folder", bytes);
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picupload.ini"});
  }
}

TEST(Settings, ReadOnlyFileIsNotReplaced) {
  TempDir dir;
  const auto ini = dir.Write("picupload.ini", "[COM]\r\nPort=4\r\n");
  std::filesystem::permissions(ini, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::group_read |
                                        std::filesystem::perms::others_read);
  // Not taken as unreadable either: that message would say the file cannot be read.
  EXPECT_THROW_MSG(SaveSettings(ini, {12, true, "/fw/"}), Error,
                   "Unable to write to " + ini.string());
  EXPECT_THROW_MSG(SaveDevicesEntry(ini, {"COM3", "/dev/ttyUSB0"}), Error,
                   "Unable to write to " + ini.string());
  EXPECT_EQ(ReadText(ini), "[COM]\r\nPort=4\r\n");
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picupload.ini"});
  std::filesystem::permissions(ini, std::filesystem::perms::owner_all);
}

#ifdef _WIN32

// The Win32 branch: paths outside the ANSI code page, attributes kept by the replacement, and
// a device name that must not be read as a file.
TEST(SettingsWin32, UnicodePathAttributesAndLineEndsSurviveASave) {
  TempDir dir;
  const std::filesystem::path ini = dir.Path() / L"r\u00E9glages-\u03A9-\u4E2D.ini";
  std::ofstream(ini, std::ios::binary) << "; mine\r\n[COM]\r\nPort=3\r\n";
  ASSERT_TRUE(SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  SaveSettings(ini, {12, true, "C:\\Fw\\"});
  EXPECT_EQ(ReadText(ini),
            "; mine\r\n[COM]\r\nPort=12\r\n\r\n[Paths]\r\nDefault=C:\\Fw\\\r\n\r\n[BlueTooth]\r\n"
            "Enabled=1\r\n");
  const DWORD attributes = GetFileAttributesW(ini.c_str());
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << "the hidden attribute was lost";
  const Settings back = LoadSettings(ini);
  EXPECT_EQ(back.port, 12);
  EXPECT_TRUE(back.bluetooth);
  EXPECT_EQ(back.initialFolder, "C:\\Fw\\");
  EXPECT_EQ(NamesIn(dir.Path()).size(), 1u) << "a temporary file was left behind";
}

TEST(SettingsWin32, ReadOnlyAttributeRefusesTheSave) {
  TempDir dir;
  const auto ini = dir.Write("picupload.ini", "[COM]\r\nPort=4\r\n");
  ASSERT_TRUE(SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_THROW_MSG(SaveSettings(ini, {}), Error, "Unable to write to " + ini.string());
  EXPECT_EQ(ReadText(ini), "[COM]\r\nPort=4\r\n");
  SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(SettingsWin32, DeviceIsNotARegularFile) {
  // Refused by its attributes or by its file type, as the system decides; never read as empty.
  const SettingsReport loaded = LoadSettingsReport(L"\\\\.\\NUL");
  ASSERT_TRUE(loaded.problem.has_value());
  EXPECT_THAT(*loaded.problem, testing::StartsWith("Unable to read \\\\.\\NUL ("));
  EXPECT_EQ(loaded.settings.port, 1);
  // The save refuses it with the very problem the load reported.
  EXPECT_THROW_MSG(SaveSettings(L"\\\\.\\NUL", {}), UnreadableSettings, *loaded.problem);
}

#endif

}  // namespace
}  // namespace picupload::settings
