/*
 * Checks how ChooseLocations picks between the portable layout, with settings and log beside the
 * program, and the per-user folders, given only the LocationFacts it is handed. The Posix and
 * Windows helpers fill in a fixed home or AppData, so each expected non-portable path can be
 * written out in full, and WithXdg layers XDG values on top. One parameterised test walks a table
 * of install kinds. Further tests cover the error raised when no home source is known and the
 * folder creation done by CreateFolderFor.
 */
#include "common/app_locations.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace picupload {
namespace {

// Only the program folder, its writability and a settings file beside it vary; home is always
// /home/ann and the XDG fields stay unset, so every non-portable POSIX case expects ~/.config and
// ~/.local/state under it.
LocationFacts Posix(const std::string& folder, bool writable, bool iniThere = false) {
  LocationFacts facts;
  facts.system = HostSystem::kPosix;
  facts.programFolder = folder;
  facts.programFolderWritable = writable;
  facts.settingsBesideProgram = iniThere;
  facts.home = "/home/ann";
  return facts;
}

// Program Files, Program Files (x86) and windows are the system folders here;
// ProgramFilesInOtherCase shows a folder under one of them still counts when its case differs.
LocationFacts Windows(const std::string& folder, bool writable, bool iniThere = false) {
  LocationFacts facts;
  facts.system = HostSystem::kWindows;
  facts.programFolder = folder;
  facts.programFolderWritable = writable;
  facts.settingsBesideProgram = iniThere;
  facts.appData = "C:/Users/ann/AppData/Roaming";
  facts.windowsSystemFolders = {"C:/Program Files", "C:/Program Files (x86)", "C:/windows"};
  return facts;
}

// Expected results of one ChooseLocations call; the paths are compared as generic strings, so they
// use forward slashes on Windows too.
struct Case {
  const char* name;
  LocationFacts facts;
  bool portable;
  const char* settingsFile;
  const char* uploadLog;
};
// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Locations : public testing::TestWithParam<Case> {};

// generic_string makes the comparison independent of the platform's separator, so one table serves
// both systems.
TEST_P(Locations, FollowTheInstallKind) {
  const AppLocations got = ChooseLocations(GetParam().facts);
  EXPECT_EQ(got.portable, GetParam().portable);
  EXPECT_EQ(got.settingsFile.generic_string(), GetParam().settingsFile);
  EXPECT_EQ(got.uploadLog.generic_string(), GetParam().uploadLog);
}

// Takes the facts by value and returns the changed copy, so it can wrap a Posix(...) call inside
// the table.
LocationFacts WithXdg(LocationFacts facts, const char* config, const char* state) {
  facts.xdgConfigHome = config;
  facts.xdgStateHome = state;
  return facts;
}

// The last argument turns each Case name into the test's suffix, so every name must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Locations,
    testing::Values(
        // Unpacked into the user's own folder: today's layout, everything beside the program.
        Case{"UnpackedTarball", Posix("/home/ann/picupload", true), true,
             "/home/ann/picupload/picupload.ini", "/home/ann/picupload/test.log"},
        // Root can write into /usr/bin, which must not make the package portable.
        Case{"PackageRunByRoot", Posix("/usr/bin", true), false,
             "/home/ann/.config/picupload/picupload.ini",
             "/home/ann/.local/state/picupload/test.log"},
        Case{"PackageRunByUser", Posix("/usr/bin", false), false,
             "/home/ann/.config/picupload/picupload.ini",
             "/home/ann/.local/state/picupload/test.log"},
        Case{"HandInstalledUnderOpt", Posix("/opt/picupload", true), false,
             "/home/ann/.config/picupload/picupload.ini",
             "/home/ann/.local/state/picupload/test.log"},
        // A name that only begins like a system folder is the user's.
        Case{"FolderNamedLikeUsr", Posix("/usrdata/picupload", true), true,
             "/usrdata/picupload/picupload.ini", "/usrdata/picupload/test.log"},
        // A settings file put beside the program asks for the portable layout wherever it is.
        Case{"IniBesideReadOnlyCopy", Posix("/media/stick/picupload", false, true), true,
             "/media/stick/picupload/picupload.ini", "/media/stick/picupload/test.log"},
        Case{"ReadOnlyFolderOfTheUser", Posix("/mnt/cdrom", false), false,
             "/home/ann/.config/picupload/picupload.ini",
             "/home/ann/.local/state/picupload/test.log"},
        Case{"XdgFoldersSet",
             WithXdg(Posix("/usr/bin", false), "/home/ann/conf", "/home/ann/state"), false,
             "/home/ann/conf/picupload/picupload.ini", "/home/ann/state/picupload/test.log"},
        // Relative XDG values are to be ignored: they would depend on the working folder.
        Case{"RelativeXdgIgnored", WithXdg(Posix("/usr/bin", false), "conf", ""), false,
             "/home/ann/.config/picupload/picupload.ini",
             "/home/ann/.local/state/picupload/test.log"},
        Case{"UnzippedOnWindows", Windows("C:/Users/ann/Tools/picupload", true), true,
             "C:/Users/ann/Tools/picupload/picupload.ini", "C:/Users/ann/Tools/picupload/test.log"},
        // Wine and administrators can write into Program Files; that is no portable copy.
        Case{"InstalledUnderProgramFiles", Windows("C:/Program Files/picupload", true), false,
             "C:/Users/ann/AppData/Roaming/picupload/picupload.ini",
             "C:/Users/ann/AppData/Roaming/picupload/test.log"},
        Case{"ProgramFilesInOtherCase", Windows("c:/PROGRAM FILES (X86)/picupload", true), false,
             "C:/Users/ann/AppData/Roaming/picupload/picupload.ini",
             "C:/Users/ann/AppData/Roaming/picupload/test.log"}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// Each system loses only the source it reads home from, and each must name that source in its
// message.
TEST(Locations, InstalledWithoutAHomeSaysWhatIsMissing) {
  LocationFacts posix = Posix("/usr/bin", false);
  posix.home.reset();
  try {
    ChooseLocations(posix);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no home folder: neither $XDG_CONFIG_HOME nor $HOME is set");
  }
  LocationFacts windows = Windows("C:/Program Files/picupload", false);
  windows.appData.reset();
  try {
    ChooseLocations(windows);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no home folder: %APPDATA% is not set");
  }
}

#ifndef _WIN32
TEST(Locations, FoldersAreCreatedWithTheUsersUmask) {
  char pattern[] = "/tmp/picupload-locations-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  // umask 027 clears group write and every bit for others, so a folder asked for with 0777 comes
  // out 0750.
  const mode_t previous = umask(027);
  // Given a file path, CreateFolderFor makes its parent folders, here state and state/picupload,
  // and not the log itself.
  CreateFolderFor(root / "state/picupload/test.log");
  // Restored before any assertion, so a failed check cannot leave the process with the narrower
  // umask.
  umask(previous);
  struct stat made {};
  ASSERT_EQ(stat((root / "state/picupload").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0750u);
  // A folder in the way as a file is reported, not ignored.
  {
    // A plain file named blocked stands where a folder must go, so creating blocked/picupload has
    // to fail.
    std::FILE* f = std::fopen((root / "blocked").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_THROW(CreateFolderFor(root / "blocked/picupload/test.log"), Error);
  std::filesystem::remove_all(root);
}
#endif

}  // namespace
}  // namespace picupload
