#pragma once
// What a user can do about an upload log that could not be written: whose the file is when it
// is not theirs (a run with sudo leaves root's), and what to do instead of uploading again into
// the same refusal. The file's facts come through a seam, so that the hints are tested without
// files of other users.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace picupload {

// What the system says of a file (or a folder) for this process.
struct FileAccess {
  std::string owner;         // the owner's user name, or its number when it has none
  bool ownedByUser = false;  // the process's own user owns it (or the system keeps no owner)
  bool writable = false;     // the process may write it
};

class FileAccessFacts {
 public:
  virtual ~FileAccessFacts() = default;
  // Nothing when nothing is there (or it cannot be looked at).
  virtual std::optional<FileAccess> AccessOf(const std::filesystem::path& path) const = 0;
};

// The system's own answers: stat, the user database and access(2) on POSIX; on Windows the
// read-only attribute, with no owner.
const FileAccessFacts& SystemFileAccess();

// How another file can be chosen for the log.
enum class LogChoice {
  kOption,      // the command line: --log PATH
  kFixedPlace,  // the window: the log is always at the same place
};

// The hint ("hint: ...") under a failure with the system's `code` to create or write the upload
// log `log`: for an access denied, whose the log (or, while it does not exist, its folder) is
// when not the user's, or that the user may not write it; for a full disk, to free space. Each
// says what to do for `choice`. Empty for any other failure, and for an access denied that was
// not the log's (the log is writable: the refusal came from elsewhere, such as the port).
std::string UploadLogHint(std::error_code code, const std::filesystem::path& log, LogChoice choice,
                          const FileAccessFacts& facts = SystemFileAccess());

}  // namespace picupload
