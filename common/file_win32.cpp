#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/file.h"
#include "common/file_hint.h"
#include "common/file_parts.h"

namespace picupload {

namespace {

[[noreturn]] void ThrowLastError() {
  ThrowIoError(LastSystemError());
}

using file_parts::kNotRegular;
using file_parts::kTooLarge;
using file_parts::TemporaryFile;

}  // namespace

bool IsMissingFile(std::error_code code) {
  return code.category() == std::system_category() &&
         (code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND);
}

WholeFile ReadWholeFile(const std::filesystem::path& path, const WholeFileRead& request) {
  const DWORD sharing = request.shareWithWriters
                            ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                            : FILE_SHARE_READ;
  const UniqueWin32Handle file(CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    const std::error_code error = LastSystemError();
    // Windows opens no folder for reading; it says so with an access denied.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      throw FileRefused(FileRefused::Reason::kFolder, "it is a folder");
    ThrowIoError(error);
  }
  const HANDLE handle = file.Get();
  // A device name (NUL, COM5) or a pipe under this name is not a file to read whole.
  if (GetFileType(handle) != FILE_TYPE_DISK)
    throw FileRefused(FileRefused::Reason::kNotRegular, kNotRegular);
  WholeFile whole;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) ThrowLastError();
  whole.kept.attributes = information.dwFileAttributes;
  const std::uint64_t size =
      (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  if (size > request.maxBytes) throw FileRefused(FileRefused::Reason::kTooLarge, kTooLarge);
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, chunk, sizeof chunk, &got, nullptr)) ThrowLastError();
    if (got == 0) break;
    whole.bytes.append(chunk, got);
    if (whole.bytes.size() > request.maxBytes)  // it grew while read
      throw FileRefused(FileRefused::Reason::kTooLarge, kTooLarge);
  }
  if (request.refuseNul && whole.bytes.find('\0') != std::string::npos)
    throw FileRefused(FileRefused::Reason::kNulByte, "it contains a NUL byte");
  return whole;
}

bool MayReplace(const std::filesystem::path&, const KeptAttributes& kept) {
  return (kept.attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

void ReplaceFileAtomically(const std::filesystem::path& name, std::string_view text,
                           const KeptAttributes* kept) {
  static std::atomic<unsigned> counter{0};
  // A rename over a link would replace the link and leave the file it names as it was.
  const std::filesystem::path target = FollowLinks(name);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueWin32Handle out;
  std::filesystem::path temporary;
  for (int attempt = 0; attempt < 100 && !out.Valid(); ++attempt) {
    temporary =
        folder / (target.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) +
                  L"-" + std::to_wstring(counter++) + L".tmp");
    out.Reset(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.Valid() && GetLastError() != ERROR_FILE_EXISTS) ThrowLastError();
  }
  if (!out.Valid()) ThrowLastError();
  TemporaryFile guard(temporary);
  WriteAll(out, text);
  // On the disk before the move, so a crash leaves the old file or the new, never an empty one.
  if (!FlushFileBuffers(out.Get()) || !out.Reset()) ThrowLastError();
  if (!MoveFileExW(temporary.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ThrowLastError();
  guard.Keep();
  // The new file takes the old one's attributes (hidden, system, archive); a failure to set
  // them leaves a whole file with plain ones.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (kept != nullptr && (kept->attributes & kKept) != 0)
    SetFileAttributesW(target.c_str(), kept->attributes & kKept);
}

bool IsNullDevice(const std::filesystem::path& path) {
  // "NUL", "\\.\NUL" and NUL in any folder all name the device.
  return _wcsicmp(path.filename().c_str(), L"NUL") == 0;
}

WritableFile OpenForWriting(const std::filesystem::path& path, WriteSharing sharing) {
  // FILE_APPEND_DATA only: every write lands at the end, whoever else appends.
  const bool append = sharing == WriteSharing::kAppendWithOthers;
  WritableFile file;
  file.handle.Reset(CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                append ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.handle.Valid()) ThrowLastError();
  const DWORD type = GetFileType(file.handle.Get());
  file.nullDevice = type == FILE_TYPE_CHAR && IsNullDevice(path);
  if (type != FILE_TYPE_DISK && !file.nullDevice)
    throw FileRefused(FileRefused::Reason::kNotRegular, kNotRegular);
  return file;
}

void WriteAll(const FileHandle& file, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file.Get(), text.data() + done, chunk, &written, nullptr)) ThrowLastError();
    // A write that takes nothing is a full device; the code lets a hint say so.
    if (written == 0)
      throw IoError(kIoDiskFull, std::error_code(ERROR_DISK_FULL, std::system_category()));
    done += written;
  }
}

bool IsSameFile(const FileHandle& file, const std::filesystem::path& other) {
  // Volume and file index: the file's identity whatever the name (links, short names, case).
  if (other.empty()) return false;
  const UniqueWin32Handle second(
      CreateFileW(other.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!second.Valid()) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return GetFileInformationByHandle(file.Get(), &a) &&
         GetFileInformationByHandle(second.Get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool NameSameFile(const std::filesystem::path& one, const std::filesystem::path& other) {
  std::error_code error;
  return std::filesystem::equivalent(one, other, error) && !error;
}

namespace {

// Windows keeps a file's owner in its security descriptor, and files in the user's own folders
// are the user's: only the read-only attribute is told.
class Win32FileAccess : public FileAccessFacts {
 public:
  std::optional<FileAccess> AccessOf(const std::filesystem::path& path) const override {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    FileAccess access;
    access.ownedByUser = true;
    access.writable =
        (attributes & FILE_ATTRIBUTE_READONLY) == 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return access;
  }
};

}  // namespace

const FileAccessFacts& SystemFileAccess() {
  static const Win32FileAccess facts;
  return facts;
}

}  // namespace picupload
