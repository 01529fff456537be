/*
 * Builds the one hint line shown after the upload log could not be written, from the error code
 * and the access facts of the log or its folder. A full disk asks for free space; a denied write
 * names who owns the file and what to run. Any other failure gives an empty hint. The wording
 * differs for a log chosen with --log, which can simply move, and the window's fixed log, which
 * must be made writable.
 */
#include "common/file_hint.h"

#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/error.h"
#include "common/file.h"

namespace picupload {

namespace {

bool IsDiskFull(std::error_code code) {
#ifdef _WIN32
  if (code.category() == std::system_category() &&
      (code.value() == ERROR_DISK_FULL || code.value() == ERROR_HANDLE_DISK_FULL))
    return true;
#endif
  return code && IoNumberOf(code) == kIoDiskFull;
}

bool IsAccessDenied(std::error_code code) {
  return code && IoNumberOf(code) == kIoAccessDenied;
}

// The path as one word of a command the user can paste into a shell.
std::string ShellWord(const std::filesystem::path& path) {
  const std::string text = PathText(path);
  // Empty text is not plain, so it comes out as '' rather than as nothing.
  bool plain = !text.empty();
  for (const char ch : text) {
    const bool safe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') ||
                      std::string_view("/._-+,:@%=").find(ch) != std::string_view::npos;
    plain = plain && safe;
  }
  if (plain) return text;
  std::string quoted = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (const char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

}  // namespace

std::string UploadLogHint(std::error_code code, const std::filesystem::path& log, LogChoice choice,
                          const FileAccessFacts& facts) {
  const std::string logText = PathText(log);
  const bool option = choice == LogChoice::kOption;
  if (IsDiskFull(code)) {
    // Uploading again would only fill the same disk again.
    return "hint: the disk that holds " + logText + " is full: free space on it" +
           (option ? ", or choose a log on another disk with --log PATH," : "") +
           " before you upload again";
  }
  // Only a full disk or a denied write gets a hint; every other code returns an empty one.
  if (!IsAccessDenied(code)) return "";

  // While the log does not exist, it is its folder that refused it.
  std::filesystem::path looked = log;
  std::optional<FileAccess> access = facts.AccessOf(log);
  const bool folder = !access;
  if (folder) {
    looked = log.parent_path().empty() ? std::filesystem::path(".") : log.parent_path();
    access = facts.AccessOf(looked);
  }
  // No hint when the access cannot be looked at or already allows writing.
  if (!access || access->writable) return "";
  const std::string lookedText = (folder ? "the folder " : "") + PathText(looked);

  std::string whose;
  if (!access->ownedByUser)
    whose = lookedText + " belongs to " + access->owner + ", not to you" +
            (access->owner == "root" ? " (a run with sudo leaves its files so)" : "");
  else
    whose = "you may not write " + lookedText;
  // With --log the user can point elsewhere, so no shell command is suggested.
  if (option) {
    return "hint: " + whose + ": choose another file with --log PATH" +
           (folder ? "" : ", or remove this one, which holds only an earlier upload's frames");
  }
  // The window always writes its log at the same place: that file, or its folder, must change.
  const std::string what = ShellWord(folder ? looked : log);
  // A file owned by another user is removed or taken back with sudo; a folder can only be taken
  // back.
  if (!access->ownedByUser)
    return "hint: " + whose + ", and picupload writes its log there: " +
           (folder ? "make it yours (sudo chown $USER " + what + ")"
                   : "remove it, as it holds only an earlier upload's frames (sudo rm " + what +
                         "), or make it yours (sudo chown $USER " + what + ")") +
           ", then upload again";
#ifdef _WIN32
  const std::string makeWritable = "clear its read-only attribute";
#else
  const std::string makeWritable = "make it writable (chmod u+w " + what + ")";
#endif
  return "hint: " + whose + ", where picupload writes its log: " + makeWritable +
         (folder ? "" : " or remove it") + ", then upload again";
}

}  // namespace picupload
