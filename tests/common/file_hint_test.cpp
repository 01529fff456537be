// The hint under a log that could not be written: the faults it guards against are a user told
// only "File access denied" about a file root left behind, and told to upload again onto a full
// disk.
#include "common/file_hint.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <fstream>
#include <map>
#include <string>

#include "common/file.h"
#ifndef _WIN32
#include "tests/support/system_call_faults.h"
#endif
#include "tests/support/temp_dir.h"

namespace picupload {
namespace {

class FakeFiles : public FileAccessFacts {
 public:
  explicit FakeFiles(std::map<std::string, FileAccess> files) : files_(std::move(files)) {}
  std::optional<FileAccess> AccessOf(const std::filesystem::path& path) const override {
    const auto found = files_.find(PathText(path));
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, FileAccess> files_;
};

const FileAccess kRoots{.owner = "root", .ownedByUser = false, .writable = false};
const FileAccess kMineReadOnly{.owner = "ann", .ownedByUser = true, .writable = false};
const FileAccess kMine{.owner = "ann", .ownedByUser = true, .writable = true};

std::error_code Posix(int number) {
  return {number, std::generic_category()};
}

TEST(UploadLogHint,
     SaysWhoseTheLogIsAndWhatToDoInsteadOfUploadingAgain){const struct {const char * name;
std::error_code code;
std::string log;
std::map<std::string, FileAccess> files;
LogChoice choice;
std::string hint;
}  // namespace
cases[] = {
    {"a log left by a run with sudo",
     Posix(EACCES),
     "/w/test.log",
     {{"/w/test.log", kRoots}},
     LogChoice::kOption,
     "hint: /w/test.log belongs to root, not to you (a run with sudo leaves its files so): "
     "choose another file with --log PATH, or remove this one, which holds only an earlier "
     "upload's frames"},
    {"the same in the window, which cannot choose another log",
     Posix(EACCES),
     "/w/my logs/test.log",
     {{"/w/my logs/test.log", kRoots}},
     LogChoice::kFixedPlace,
     "hint: /w/my logs/test.log belongs to root, not to you (a run with sudo leaves its files "
     "so), and picupload writes its log there: remove it, as it holds only an earlier upload's "
     "frames (sudo rm '/w/my logs/test.log'), or make it yours (sudo chown $USER '/w/my "
     "logs/test.log'), then upload again"},
    {"a log not made yet in a folder of root's",
     Posix(EACCES),
     "/w/test.log",
     {{"/w", kRoots}},
     LogChoice::kOption,
     "hint: the folder /w belongs to root, not to you (a run with sudo leaves its files so): "
     "choose another file with --log PATH"},
    {"the window's folder of root's",
     Posix(EACCES),
     "/w/test.log",
     {{"/w", kRoots}},
     LogChoice::kFixedPlace,
     "hint: the folder /w belongs to root, not to you (a run with sudo leaves its files so), "
     "and picupload writes its log there: make it yours (sudo chown $USER /w), then upload "
     "again"},
    {"a log of another user's",
     Posix(EACCES),
     "/w/test.log",
     {{"/w/test.log", {.owner = "bob", .ownedByUser = false, .writable = false}}},
     LogChoice::kOption,
     "hint: /w/test.log belongs to bob, not to you: choose another file with --log PATH, or "
     "remove this one, which holds only an earlier upload's frames"},
    {"a read-only log of the user's own",
     Posix(EACCES),
     "/w/test.log",
     {{"/w/test.log", kMineReadOnly}},
     LogChoice::kOption,
     "hint: you may not write /w/test.log: choose another file with --log PATH, or remove "
     "this one, which holds only an earlier upload's frames"},
    {"the window's read-only log",
     Posix(EROFS),
     "/w/test.log",
     {{"/w/test.log", kMineReadOnly}},
     LogChoice::kFixedPlace,
#ifdef _WIN32
     "hint: you may not write /w/test.log, where picupload writes its log: clear its read-only "
     "attribute or remove it, then upload again"},
#else
     "hint: you may not write /w/test.log, where picupload writes its log: make it writable "
     "(chmod u+w /w/test.log) or remove it, then upload again"},
#endif
    {"a full disk",
     Posix(ENOSPC),
     "/w/test.log",
     {},
     LogChoice::kOption,
     "hint: the disk that holds /w/test.log is full: free space on it, or choose a log on "
     "another disk with --log PATH, before you upload again"},
    {"a full disk under the window",
     Posix(EFBIG),
     "/w/test.log",
     {},
     LogChoice::kFixedPlace,
     "hint: the disk that holds /w/test.log is full: free space on it before you upload again"},
    // The log could be written: the refusal was the port's, which has a hint of its own.
    {"an access denied that was not the log's",
     Posix(EACCES),
     "/w/test.log",
     {{"/w/test.log", kMine}},
     LogChoice::kOption,
     ""},
    {"nothing to look at", Posix(EACCES), "/w/test.log", {}, LogChoice::kOption, ""},
    {"another failure",
     Posix(ENOENT),
     "/w/test.log",
     {{"/w/test.log", kRoots}},
     LogChoice::kOption,
     ""},
    {"no system code (the log refused by name)",
     {},
     "/w/test.log",
     {{"/w/test.log", kRoots}},
     LogChoice::kOption,
     ""},
};
for (const auto& c : cases) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(UploadLogHint(c.code, PathFromUtf8(c.log), c.choice, FakeFiles(c.files)), c.hint);
}
}  // namespace picupload

#ifndef _WIN32
// A device that takes no byte gives no error number of its own: the "Disk full" it is told as
// must carry the code, or the hint could not tell a full disk from any other failure.
TEST(UploadLogHint, AWriteThatTakesNothingIsToldAsAFullDisk) {
  const support::TempDir dir;
  const std::filesystem::path log = dir / "test.log";
  const WritableFile file = OpenForWriting(log, WriteSharing::kOneWriter);
  std::error_code code;
  {
    const support::InjectedFaults faults({.writeTakesNothing = true});
    try {
      WriteAll(file.handle, "frame");
      ADD_FAILURE() << "a write that takes nothing was taken as written";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "Disk full");
      code = e.Code();
    }
  }
  EXPECT_EQ(code, std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(UploadLogHint(code, log, LogChoice::kOption),
            "hint: the disk that holds " + PathText(log) +
                " is full: free space on it, or choose a log on another disk with --log PATH, "
                "before you upload again");
}

// The system's own facts: the owner by name, and the user's own file told apart from another's.
TEST(UploadLogHint, SystemFactsNameTheOwner) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("picupload-owner-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  const std::optional<FileAccess> mine = SystemFileAccess().AccessOf(file);
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->ownedByUser);
  EXPECT_TRUE(mine->writable);
  if (::geteuid() == 0) {
    // What a run with sudo leaves, seen the other way round: root looks at a file of nobody's.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const std::optional<FileAccess> other = SystemFileAccess().AccessOf(file);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->ownedByUser);
    EXPECT_NE(other->owner, "");
    EXPECT_NE(other->owner, "root");
  }
  std::filesystem::remove(file);
  EXPECT_EQ(SystemFileAccess().AccessOf(file), std::nullopt);
}
#endif

}  // namespace
}  // namespace picupload
