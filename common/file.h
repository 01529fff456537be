#pragma once
// The program's file access, once for every user of files (the HEX reader, the settings file,
// the upload log and the boards' record): whole reads within a bound, writes that finish,
// replacement that never leaves half a file, and opening that never blocks on a FIFO or a
// device under a file's name. Each system's part is in a file of its own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/unique_handle.h"

#ifndef _WIN32
#include <sys/types.h>

#include <cerrno>
#endif

namespace picupload {

// The path as UTF-8 text, as it appears in messages.
std::string PathText(const std::filesystem::path& path);

// A path from UTF-8 text (on Windows, not the ANSI code page).
std::filesystem::path PathFromUtf8(const std::string& text);

// A file the layer would not read or write as asked, though the system reported no failure. The
// text is the layer's plain reason; callers with a message of their own choose it by Reason().
class FileRefused : public Error {
 public:
  enum class Reason { kFolder, kNotRegular, kTooLarge, kNulByte };
  FileRefused(Reason reason, const std::string& text) : Error(text), reason_(reason) {}
  Reason Why() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// What a replaced file must keep of the one it replaces, so that it stays the user's file:
// on POSIX its mode and owner, on Windows its attributes (read-only, hidden, system, ...).
struct KeptAttributes {
#ifdef _WIN32
  std::uint32_t attributes = 0;
#else
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
#endif
};

struct WholeFileRead {
  std::size_t maxBytes = 0;
  // The INI component stops at a NUL: a reader that hands the text on to it refuses one.
  bool refuseNul = false;
  // Windows: let other programs keep the file open for writing (POSIX never denies them).
  bool shareWithWriters = false;
};

struct WholeFile {
  std::string bytes;
  KeptAttributes kept;
};

// Reads the whole file, without blocking on a FIFO or a device under that name. Throws IoError
// with the system's code when it cannot be opened or read (IsMissingFile tells an absent one),
// and FileRefused for a folder, what is not a regular file, more than `maxBytes` (even when the
// file grows while it is read) or, when asked, a NUL byte.
WholeFile ReadWholeFile(const std::filesystem::path& path, const WholeFileRead& request);

// The system's code says that the file, or a folder on its path, does not exist.
bool IsMissingFile(std::error_code code);

// Whether the program may replace the file: the permission bits (on Windows the read-only
// attribute) are honoured even for a user the system would let write, such as root.
bool MayReplace(const std::filesystem::path& path, const KeptAttributes& kept);

// Where a name leads through its symbolic links, each relative one taken from its own folder:
// the name itself when it is no link. The file at the end need not exist (a dangling link gives
// the file it would make). Throws IoError for a loop of links.
std::filesystem::path FollowLinks(const std::filesystem::path& path);

// Writes `text` to a temporary file in the same folder, puts it on the disk and renames it over
// `target`, so that a failure at any point, or a crash, leaves the old file or the new one, never
// a part. Through a symbolic link the file it leads to is the one written (FollowLinks), made
// when the link dangles, and the link stays. With `kept`, the new file takes those attributes
// (on POSIX the owner only where the process may give it). Throws IoError, with `target` as it
// was and no temporary file left.
void ReplaceFileAtomically(const std::filesystem::path& target, std::string_view text,
                           const KeptAttributes* kept);

// The system's null device (/dev/null under any name, NUL on Windows): a log there is no log,
// and files "beside" it must not be made in the device folder.
bool IsNullDevice(const std::filesystem::path& path);

#ifdef _WIN32
using FileHandle = UniqueWin32Handle;
#else
using FileHandle = UniqueFd;

// Calls `call` again while it fails with EINTR: every blocking call of the file code goes
// through here, so that a signal never turns into a failure.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    const auto result = call();
    if (result == -1 && errno == EINTR) continue;
    return result;
  }
}
#endif

// Opened for writing, created when missing, never blocking on a FIFO or device under that name.
struct WritableFile {
  FileHandle handle;
  bool nullDevice = false;
};
enum class WriteSharing {
  // Every write lands at the end whoever else appends (a record several runs share).
  kAppendWithOthers,
  // Readers may share the file; on Windows a second writer is refused with a sharing violation.
  kOneWriter,
};
// Throws IoError with the system's code, and FileRefused(kNotRegular) for what is neither a
// regular file nor the null device.
WritableFile OpenForWriting(const std::filesystem::path& path, WriteSharing sharing);

// Writes all of `text`, again after a short write. Throws IoError; a write that takes nothing
// (a full device) is "Disk full".
void WriteAll(const FileHandle& file, std::string_view text);

// The open file is `other` under any name (links, another path to it, on Windows short names
// and case); false when `other` is empty or cannot be looked at.
bool IsSameFile(const FileHandle& file, const std::filesystem::path& other);

// The name a path has once made absolute, its links followed (a last part that is a link, even
// to a file not made yet, and every existing folder on the way) and its dots dropped.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);

// The two names lead to one file, device files included (std::filesystem::equivalent refuses
// those on POSIX); false when either cannot be looked at.
bool NameSameFile(const std::filesystem::path& one, const std::filesystem::path& other);

}  // namespace picupload
