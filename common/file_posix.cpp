/*
 * Implements the file layer for POSIX: reading a whole file under a size limit, replacing a file
 * by writing a temporary beside it and renaming it over, opening a log for writing, writing every
 * byte, and comparing files by device and inode. Open, read, write and fstat go through the Sys()
 * table so tests can swap them; stat, faccessat, fchown, fchmod, fsync and rename are called
 * directly. A failing call becomes an IoError through ThrowLastError, and a file of the wrong kind
 * becomes a FileRefused with its reason. SystemFileAccess answers the upload log hint's questions
 * from stat, faccessat and the user database.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/file.h"
#include "common/file_hint.h"
#include "common/file_parts.h"
#include "common/system_calls.h"

namespace picupload {

namespace {

[[noreturn]] void ThrowLastError() {
  ThrowIoError(LastSystemError());
}

// Never waits: opening a FIFO must not wait for the other end, nor a terminal become ours.
UniqueFd OpenWithoutBlocking(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = RetryOnInterrupt(
      [&] { return Sys().open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode); });
  if (fd < 0) ThrowLastError();
  return UniqueFd(fd);
}

// Compares device numbers with those of /dev/null, so the null device reached under another name
// still counts; a failed stat of /dev/null gives false.
bool IsNullDevice(const struct stat& info) {
  struct stat null {};
  return S_ISCHR(info.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         info.st_rdev == null.st_rdev;
}

using file_parts::kNotRegular;
using file_parts::kTooLarge;
using file_parts::TemporaryFile;

}  // namespace

bool IsMissingFile(std::error_code code) {
  return code == std::errc::no_such_file_or_directory;
}

WholeFile ReadWholeFile(const std::filesystem::path& path, const WholeFileRead& request) {
  const UniqueFd file = OpenWithoutBlocking(path, O_RDONLY, 0);
  struct stat info {};
  if (Sys().fstat(file.Get(), &info) != 0) ThrowLastError();
  WholeFile whole;
  // The mask 07777 keeps the permission, set-id and sticky bits without the file-type bits, so
  // fchmod can restore the mode on a replacement.
  whole.kept = {info.st_mode & 07777, info.st_uid, info.st_gid};
  // A folder gets its own reason before the general test for anything that is not a regular file.
  if (S_ISDIR(info.st_mode)) throw FileRefused(FileRefused::Reason::kFolder, "it is a folder");
  if (!S_ISREG(info.st_mode)) throw FileRefused(FileRefused::Reason::kNotRegular, kNotRegular);
  // Refuses a large file before reading any of it; the check inside the loop catches one that grew
  // after fstat. Example: maxBytes 100 and st_size 101 throws here.
  if (static_cast<std::uintmax_t>(info.st_size) > request.maxBytes)
    throw FileRefused(FileRefused::Reason::kTooLarge, kTooLarge);
  char chunk[65536];
  for (;;) {
    const ssize_t got =
        RetryOnInterrupt([&] { return Sys().read(file.Get(), chunk, sizeof chunk); });
    if (got < 0) ThrowLastError();
    if (got == 0) break;
    whole.bytes.append(chunk, static_cast<std::size_t>(got));
    if (whole.bytes.size() > request.maxBytes)  // it grew while read
      throw FileRefused(FileRefused::Reason::kTooLarge, kTooLarge);
  }
  if (request.refuseNul && whole.bytes.find('\0') != std::string::npos)
    throw FileRefused(FileRefused::Reason::kNulByte, "it contains a NUL byte");
  return whole;
}

bool MayReplace(const std::filesystem::path& path, const KeptAttributes& kept) {
  // A mode with no write bit for anyone refuses even a privileged process, which faccessat alone
  // would allow; otherwise AT_EACCESS asks with the effective user and group.
  if ((kept.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

void ReplaceFileAtomically(const std::filesystem::path& name, std::string_view text,
                           const KeptAttributes* kept) {
  static std::atomic<unsigned> counter{0};
  // A rename over a link would replace the link and leave the file it names as it was.
  const std::filesystem::path target = FollowLinks(name);
  std::filesystem::path folder = target.parent_path();
  // A bare name such as "up.log" has an empty parent; the temporary then goes in the current
  // folder, beside the target.
  if (folder.empty()) folder = ".";
  int fd = -1;
  std::filesystem::path temporary;
  // The process ID and the shared counter make each name new within the process; a name that
  // exists makes O_EXCL fail with EEXIST, and the next number is tried, up to 100 times.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Example: target /tmp/up.log, process 4242, counter 7 gives /tmp/up.log.4242-7.tmp.
    temporary = folder / (target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++) + ".tmp");
    fd = RetryOnInterrupt([&] {
      return Sys().open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
    });
    if (fd < 0 && errno != EEXIST) ThrowLastError();
  }
  // After 100 names that all existed, errno still holds EEXIST, which is what is thrown.
  if (fd < 0) ThrowLastError();
  UniqueFd out(fd);
  // Any throw from here to the rename removes the temporary; Keep after the rename stops that.
  TemporaryFile guard(temporary);
  if (kept != nullptr) {
    // Owner first: a change of owner may clear the set-id bits that the mode then restores.
    // Only a privileged process can give the file back to its owner; otherwise it is ours.
    if (kept->owner != ::geteuid() || kept->group != ::getegid()) {
      [[maybe_unused]] const int given = ::fchown(out.Get(), kept->owner, kept->group);
    }
    // Sets the kept mode rather than the 0666 given to open, which the umask may have narrowed.
    if (::fchmod(out.Get(), kept->mode) != 0) ThrowLastError();
  }
  WriteAll(out, text);
  // On the disk before the rename, so a crash leaves the old file or the new, never an empty one.
  if (::fsync(out.Get()) != 0 || !out.Reset()) ThrowLastError();
  // The temporary sits in the target's folder, so the rename replaces the target in one step.
  if (::rename(temporary.c_str(), target.c_str()) != 0) ThrowLastError();
  guard.Keep();
}

bool IsNullDevice(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && IsNullDevice(info);
}

WritableFile OpenForWriting(const std::filesystem::path& path, WriteSharing sharing) {
  // With O_APPEND each write lands at the current end, so writers sharing one log do not overwrite
  // each other.
  const int append = sharing == WriteSharing::kAppendWithOthers ? O_APPEND : 0;
  WritableFile file;
  try {
    // No O_TRUNC: an existing file keeps its content.
    file.handle = OpenWithoutBlocking(path, append | O_WRONLY | O_CREAT, 0644);
  } catch (const IoError& e) {
    // A FIFO that nobody reads.
    if (e.Code() == std::errc::no_such_device_or_address)
      throw FileRefused(FileRefused::Reason::kNotRegular, kNotRegular);
    throw;
  }
  struct stat info {};
  if (Sys().fstat(file.handle.Get(), &info) != 0) ThrowLastError();
  // The null device is accepted beside a regular file; nullDevice tells the caller which it got.
  file.nullDevice = IsNullDevice(info);
  if (!S_ISREG(info.st_mode) && !file.nullDevice)
    throw FileRefused(FileRefused::Reason::kNotRegular, kNotRegular);
  return file;
}

void WriteAll(const FileHandle& file, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = RetryOnInterrupt(
        [&] { return Sys().write(file.Get(), text.data() + done, text.size() - done); });
    if (n < 0) ThrowLastError();
    // A write that takes nothing is a full device; the code lets a hint say so.
    if (n == 0) throw IoError(kIoDiskFull, std::make_error_code(std::errc::no_space_on_device));
    done += static_cast<std::size_t>(n);
  }
}

bool IsSameFile(const FileHandle& file, const std::filesystem::path& other) {
  struct stat opened {
  }, named{};
  // Device plus inode identify the file whatever the name, so a hard link or a symbolic link
  // matches; an empty path or a failed stat gives false.
  return !other.empty() && Sys().fstat(file.Get(), &opened) == 0 &&
         ::stat(other.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

bool NameSameFile(const std::filesystem::path& one, const std::filesystem::path& other) {
  struct stat first {
  }, second{};
  return ::stat(one.c_str(), &first) == 0 && ::stat(other.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

namespace {

class PosixFileAccess : public FileAccessFacts {
 public:
  std::optional<FileAccess> AccessOf(const std::filesystem::path& path) const override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    FileAccess access;
    // Compared with the effective user ID, the same one that AT_EACCESS checks.
    access.ownedByUser = info.st_uid == ::geteuid();
    access.writable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
    // The number stays when the user database has no entry or the lookup fails, such as an entry
    // that does not fit the 16384-byte buffer.
    access.owner = std::to_string(info.st_uid);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr)
      access.owner = found->pw_name;
    return access;
  }
};

}  // namespace

const FileAccessFacts& SystemFileAccess() {
  // Built once on first use and shared by every caller.
  static const PosixFileAccess facts;
  return facts;
}

}  // namespace picupload
