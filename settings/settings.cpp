#include "settings/settings.h"

#include <SimpleIni.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/system_calls.h"
#include "common/unique_handle.h"
#include "image/file_access.h"

namespace picupload::settings {

namespace {
constexpr char kCom[] = "COM";
constexpr char kBlueTooth[] = "BlueTooth";
constexpr char kPaths[] = "Paths";
constexpr char kDevices[] = "Devices";
constexpr std::size_t kTextLimit = 2047;  // what a 2048-character buffer lets through
// Three keys and a port list take a few hundred bytes; anything near this is not ours.
constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

std::string ProblemText(const std::filesystem::path& path, const std::string& reason) {
  return "Unable to read " + image::PathText(path) + " (" + reason +
         "): the defaults are used and the file is left as it is";
}

const char kTooLarge[] = "it is over 1 MB";

// The settings file as found: absent, or its bytes and what it must keep (mode and owner on
// POSIX, attributes on Windows), or why it cannot be read whole.
struct ExistingFile {
  bool exists = false;
  std::string bytes;
  std::optional<std::string> reason;
#ifdef _WIN32
  DWORD attributes = 0;
#else
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
#endif
};

#ifdef _WIN32

std::string OsText(DWORD error) {
  std::string text = std::system_category().message(static_cast<int>(error));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

ExistingFile ReadExisting(const std::filesystem::path& path) {
  ExistingFile file;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return file;
    file.exists = true;
    file.reason = OsText(error);
    return file;
  }
  file.exists = true;
  file.attributes = attributes;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    file.reason = "it is a folder";
    return file;
  }
  // Others may keep writing it; what is read is one whole file either way.
  const UniqueWin32Handle opened(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!opened.Valid()) {
    file.reason = OsText(GetLastError());
    return file;
  }
  // A device name (NUL, COM5) or a pipe under this name is not a file to read whole.
  if (GetFileType(opened.Get()) != FILE_TYPE_DISK) {
    file.reason = "it is not a regular file";
    return file;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(opened.Get(), &size)) {
    file.reason = OsText(GetLastError());
    return file;
  }
  if (static_cast<std::uint64_t>(size.QuadPart) > kMaxSettingsBytes) {
    file.reason = kTooLarge;
    return file;
  }
  char chunk[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(opened.Get(), chunk, sizeof chunk, &got, nullptr)) {
      file.reason = OsText(GetLastError());
      return file;
    }
    if (got == 0) break;
    file.bytes.append(chunk, got);
    if (file.bytes.size() > kMaxSettingsBytes) {
      file.reason = kTooLarge;
      return file;
    }
  }
  // The INI component stops at a NUL: whatever follows would be invisible, and lost on a save.
  if (file.bytes.find('\0') != std::string::npos) file.reason = "it contains a NUL byte";
  return file;
}

#else

std::string OsText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

ExistingFile ReadExisting(const std::filesystem::path& path) {
  ExistingFile file;
  int fd;
  do {
    // Non-blocking: a FIFO under this name must not wait for a writer.
    fd = Sys().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return file;
    file.exists = true;
    file.reason = OsText(errno);
    return file;
  }
  file.exists = true;
  const UniqueFd opened(fd);
  struct stat info {};
  if (Sys().fstat(opened.Get(), &info) != 0) {
    file.reason = OsText(errno);
    return file;
  }
  file.mode = info.st_mode & 07777;
  file.owner = info.st_uid;
  file.group = info.st_gid;
  if (S_ISDIR(info.st_mode)) {
    file.reason = "it is a folder";
    return file;
  }
  if (!S_ISREG(info.st_mode)) {
    file.reason = "it is not a regular file";
    return file;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxSettingsBytes) {
    file.reason = kTooLarge;
    return file;
  }
  char chunk[16384];
  for (;;) {
    const ssize_t got = Sys().read(opened.Get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      file.reason = OsText(errno);
      return file;
    }
    if (got == 0) break;
    file.bytes.append(chunk, static_cast<std::size_t>(got));
    if (file.bytes.size() > kMaxSettingsBytes) {
      file.reason = kTooLarge;
      return file;
    }
  }
  // The INI component stops at a NUL: whatever follows would be invisible, and lost on a save.
  if (file.bytes.find('\0') != std::string::npos) file.reason = "it contains a NUL byte";
  return file;
}

#endif

// Multi-key, so a repeated key is kept and its first value read, as the Windows profile
// functions read it.
struct Ini {
  CSimpleIniA ini{false, true, false};
};

// Loads the file into `ini`; the problem text when it exists but cannot be read as a whole.
std::optional<std::string> LoadIni(Ini& ini, const std::filesystem::path& path) {
  try {
    const ExistingFile file = ReadExisting(path);
    if (file.reason) return ProblemText(path, *file.reason);
    if (ini.ini.LoadData(file.bytes) < 0) return ProblemText(path, "it is not INI text");
    return std::nullopt;
  } catch (const std::exception& e) {
    ini.ini.Reset();
    return ProblemText(path, e.what());
  }
}

// ---- Editing the file in place, line by line ----
//
// The lines are classified exactly as the INI component reads them, so the save changes the
// values it means to change and nothing else: comments, unknown lines, spacing, order and line
// ends of the rest of the file keep their bytes.

bool IsBlank(char ch) {
  return ch == ' ' || ch == '\t';
}

std::string Trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// ASCII only, as the INI component compares section and key names.
bool SameName(std::string_view a, std::string_view b) {
  const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

struct Line {
  std::string content;
  std::string end;  // "\r\n", "\n", "\r", or empty for a last line without one
};

// A "[" line without its "]" still moves the INI component off the section before it, into
// one whose name runs on into the next lines: none of ours.
enum class Kind { kOther, kOpenBracket, kSection, kBrokenSection, kEntry };

struct Parsed {
  Kind kind = Kind::kOther;
  std::string name;            // the section or the key
  std::size_t valueStart = 0;  // for an entry: where its value starts in the content
};

std::vector<Line> SplitLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t stop = text.find_first_of("\r\n", at);
    if (stop == std::string::npos) {
      lines.push_back({text.substr(at), ""});
      break;
    }
    const std::size_t width = text.compare(stop, 2, "\r\n") == 0 ? 2 : 1;
    lines.push_back({text.substr(at, stop - at), text.substr(stop, width)});
    at = stop + width;
  }
  return lines;
}

Parsed Classify(std::string_view content) {
  Parsed parsed;
  std::size_t at = 0;
  while (at < content.size() && IsBlank(content[at])) ++at;
  if (at == content.size() || content[at] == ';' || content[at] == '#') return parsed;
  if (content[at] == '[') {
    const std::size_t close = content.find(']', at);
    parsed.kind = close == std::string_view::npos ? Kind::kBrokenSection : Kind::kSection;
    if (close == std::string_view::npos) return parsed;
    parsed.name = Trimmed(content.substr(at + 1, close - at - 1));
    return parsed;
  }
  const std::size_t equals = content.find('=', at);
  if (equals == std::string_view::npos || equals == at) return parsed;  // read as nothing
  parsed.kind = Kind::kEntry;
  parsed.name = Trimmed(content.substr(at, equals - at));
  parsed.valueStart = equals + 1;
  while (parsed.valueStart < content.size() && IsBlank(content[parsed.valueStart]))
    ++parsed.valueStart;
  return parsed;
}

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// Every line as the INI component reads it. Its one reading across lines: after a "[" with
// only blanks behind it, the section name is looked for on the next line that is not blank.
std::vector<Parsed> ClassifyAll(const std::vector<Line>& lines) {
  std::vector<Parsed> kinds(lines.size());
  bool nameOnNextLine = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view content = lines[i].content;
    // The INI component skips a UTF-8 signature at the start of the file.
    const std::size_t signature = i == 0 && content.starts_with(kUtf8Bom) ? 3 : 0;
    content.remove_prefix(signature);
    if (nameOnNextLine) {
      std::size_t at = 0;
      while (at < content.size() && IsBlank(content[at])) ++at;
      if (at == content.size()) continue;
      nameOnNextLine = false;
      const std::size_t close = content.find(']', at);
      kinds[i].kind = close == std::string_view::npos ? Kind::kBrokenSection : Kind::kSection;
      if (close != std::string_view::npos) kinds[i].name = Trimmed(content.substr(at, close - at));
      continue;
    }
    kinds[i] = Classify(content);
    kinds[i].valueStart += signature;
    if (kinds[i].kind == Kind::kBrokenSection && Trimmed(content) == "[") {
      kinds[i].kind = Kind::kOpenBracket;  // the section changes where its name is found
      nameOnNextLine = true;
    }
  }
  return kinds;
}

struct Key {
  const char* section;
  std::string key;
  std::string value;
};

// The file's own line end, LF for a file that has none yet. A lone CR only for a file of lone
// CRs: written before an LF of the file, it would join it into one CR LF line end.
std::string LineEndOf(const std::vector<Line>& lines) {
  for (const Line& line : lines)
    if (line.end == "\n" || line.end == "\r\n") return line.end;
  for (const Line& line : lines)
    if (!line.end.empty()) return line.end;
  return "\n";
}

std::string Edit(const std::string& text, const std::vector<Key>& keys) {
  std::vector<Line> lines = SplitLines(text);
  const std::string eol = LineEndOf(lines);
  // False when the line was left out.
  const auto insert = [&](std::size_t at, std::string content) {
    if (at > 0 && lines[at - 1].end.empty()) lines[at - 1].end = eol;
    // An empty line's LF after a lone CR would read as one CR LF: the separator is left out.
    if (content.empty() && at > 0 && lines[at - 1].end == "\r" && eol == "\n") return false;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(content), eol});
    return true;
  };

  for (const Key& key : keys) {
    bool written = false;
    // A missing key goes after the last entry of the section's first occurrence.
    std::optional<std::size_t> insertAt;
    bool inFirstRun = false;
    std::optional<std::string> section = "";  // before any header: the nameless section
    const std::vector<Parsed> kinds = ClassifyAll(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Parsed& parsed = kinds[i];
      if (parsed.kind == Kind::kSection || parsed.kind == Kind::kBrokenSection) {
        if (parsed.kind == Kind::kSection)
          section = parsed.name;
        else
          section.reset();
        inFirstRun = !insertAt && section && SameName(*section, key.section);
        if (inFirstRun) insertAt = i + 1;
        continue;
      }
      if (parsed.kind != Kind::kEntry || !section || !SameName(*section, key.section)) continue;
      if (inFirstRun) insertAt = i + 1;
      if (!SameName(parsed.name, key.key)) continue;
      // Every occurrence: whichever one a reader takes, it finds the new value.
      lines[i].content = lines[i].content.substr(0, parsed.valueStart) + key.value;
      written = true;
    }
    if (written) continue;
    const std::string entry = key.key + "=" + key.value;
    if (insertAt) {
      insert(*insertAt, entry);
      continue;
    }
    // A new section goes at the end, but before a "[" still waiting for its name there, which
    // would take the new section's header as that name.
    std::size_t at = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (kinds[i].kind == Kind::kOpenBracket) at = i;
      if (!Trimmed(lines[i].content).empty()) break;
    }
    if (at > 0 && !Trimmed(lines[at - 1].content).empty() && insert(at, "")) ++at;
    insert(at++, "[" + std::string(key.section) + "]");
    insert(at, entry);
  }

  std::string out;
  out.reserve(text.size() + 64);
  for (const Line& line : lines) out += line.content + line.end;
  return out;
}

using EntryList = std::vector<std::tuple<std::string, std::string, std::string>>;

// Every value the INI component reads, but those of `keys`, with lower-case names, sorted.
EntryList OtherEntries(const CSimpleIniA& ini, const std::vector<Key>& keys) {
  const auto lower = [](std::string text) {
    for (char& ch : text)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return text;
  };
  EntryList entries;
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& section : sections) {
    CSimpleIniA::TNamesDepend names;
    ini.GetAllKeys(section.pItem, names);
    for (const auto& name : names) {
      const bool ours = std::any_of(keys.begin(), keys.end(), [&](const Key& key) {
        return SameName(section.pItem, key.section) && SameName(name.pItem, key.key);
      });
      if (ours) continue;
      CSimpleIniA::TNamesDepend values;
      ini.GetAllValues(section.pItem, name.pItem, values);
      for (const auto& value : values)
        entries.emplace_back(lower(section.pItem), lower(name.pItem), value.pItem);
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Whether `after` reads as `before` with `keys` set: the edit changed what it meant to only.
bool ChangesOnly(const std::string& before, const std::string& after,
                 const std::vector<Key>& keys) {
  Ini old, edited;
  if (old.ini.LoadData(before) < 0 || edited.ini.LoadData(after) < 0) return false;
  for (const Key& key : keys) {
    const char* value = edited.ini.GetValue(key.section, key.key.c_str());
    if (value == nullptr || key.value != value) return false;
  }
  return OtherEntries(old.ini, keys) == OtherEntries(edited.ini, keys);
}

// A value the file can hold and give back unchanged: one line, no edge blanks.
bool Storable(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos &&
         Trimmed(value) == value;
}

// Removes the temporary file unless it became the settings file.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove(path_, ignored);
  }
  void Keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

#ifdef _WIN32

// The read-only attribute: kept, as the INI component would fail to write such a file.
bool Writable(const std::filesystem::path&, const ExistingFile& existing) {
  return (existing.attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

// Writes `text` beside `target` and moves it over `target`; false on any failure, with
// `target` as it was.
bool ReplaceFile(const std::filesystem::path& target, const std::string& text,
                 const ExistingFile& existing) {
  static std::atomic<unsigned> counter{0};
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
    if (!out.Valid() && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (!out.Valid()) return false;
  TemporaryFile guard(temporary);
  std::size_t done = 0;
  while (done < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(out.Get(), text.data() + done, chunk, &written, nullptr) || written == 0)
      return false;
    done += written;
  }
  // On the disk before the move, so a crash leaves the old file or the new, never an empty one.
  if (!FlushFileBuffers(out.Get()) || !out.Reset()) return false;
  if (!MoveFileExW(temporary.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return false;
  guard.Keep();
  // The new file takes the old one's attributes (hidden, system, archive); a failure to set
  // them leaves a whole file with plain ones.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (existing.exists && (existing.attributes & kKept) != 0)
    SetFileAttributesW(target.c_str(), existing.attributes & kKept);
  return true;
}

#else

// The permission bits say read-only for everyone: kept, even for a user the system would let
// write (root), as a read-only file is on Windows.
bool Writable(const std::filesystem::path& path, const ExistingFile& existing) {
  if ((existing.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// Writes `text` beside `target` and renames it over `target`; false on any failure, with
// `target` as it was.
bool ReplaceFile(const std::filesystem::path& target, const std::string& text,
                 const ExistingFile& existing) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  int fd = -1;
  std::filesystem::path temporary;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder / (target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++) + ".tmp");
    do {
      fd =
          Sys().open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  UniqueFd out(fd);
  TemporaryFile guard(temporary);
  if (existing.exists) {
    // Owner first: a change of owner may clear the set-id bits that the mode then restores.
    // Only a privileged process can give the file back to its owner; otherwise it is ours.
    if (existing.owner != ::geteuid() || existing.group != ::getegid()) {
      [[maybe_unused]] const int given = ::fchown(out.Get(), existing.owner, existing.group);
    }
    if (::fchmod(out.Get(), existing.mode) != 0) return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = Sys().write(out.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // On the disk before the rename, so a crash leaves the old file or the new, never an empty one.
  if (::fsync(out.Get()) != 0 || !out.Reset()) return false;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return false;
  guard.Keep();
  return true;
}

#endif

}  // namespace

std::filesystem::path SettingsPath(const std::filesystem::path& executable) {
  std::filesystem::path path = executable;
  return path.replace_extension(".ini");
}

namespace {

// An integer as the file's integers are written; nothing for any other text.
std::optional<int> IniInteger(const std::string& text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int base = 10;
  if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
    base = 16;
    at += 2;
  } else if (text.compare(at, 1, "$") == 0) {
    base = 16;
    at += 1;
  }
  if (at >= text.size()) return std::nullopt;
  long long value = 0;
  for (; at < text.size(); ++at) {
    const char ch = text[at];
    int digit;
    if (ch >= '0' && ch <= '9')
      digit = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f')
      digit = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F')
      digit = ch - 'A' + 10;
    else
      return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFLL) return std::nullopt;
  }
  if (base == 16) {
    // Hexadecimal covers the 32 bits, as for any integer setting: $FFFFFFFF is -1.
    const auto bits = static_cast<std::uint32_t>(value);
    const int result = static_cast<int>(bits);
    return negative ? -result : result;
  }
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

int ParseIniInteger(const std::string& text, int fallback) {
  return IniInteger(text).value_or(fallback);
}

SettingsReport LoadSettingsReport(const std::filesystem::path& path) {
  SettingsReport report;
  Ini ini;
  report.problem = LoadIni(ini, path);
  if (report.problem) return report;
  Settings& settings = report.settings;
  if (const char* port = ini.ini.GetValue(kCom, "Port")) settings.port = ParseIniInteger(port, 1);
  if (const char* bt = ini.ini.GetValue(kBlueTooth, "Enabled"))
    settings.bluetooth = ParseIniInteger(bt, 0) != 0;
  if (const char* dir = ini.ini.GetValue(kPaths, "Default"))
    settings.initialFolder = std::string(dir).substr(0, kTextLimit);
  return report;
}

Settings LoadSettings(const std::filesystem::path& path) {
  return LoadSettingsReport(path).settings;
}

namespace {

// Sets the keys `keysFor` gives for the file as it was read, changing nothing else of it.
void EditSettingsFile(const std::filesystem::path& path,
                      const std::function<std::vector<Key>(const CSimpleIniA& existing)>& keysFor) {
  const Error failure("Unable to write to " + image::PathText(path));
  try {
    // Through a link, the file it names is the one rewritten, and the link stays.
    std::filesystem::path target = path;
    std::error_code ignored;
    if (std::filesystem::is_symlink(path, ignored)) {
      std::error_code error;
      std::filesystem::path resolved = std::filesystem::canonical(path, error);
      if (!error) target = std::move(resolved);
    }
    const ExistingFile existing = ReadExisting(target);
    if (existing.reason) throw UnreadableSettings(ProblemText(path, *existing.reason));
    Ini read;
    if (read.ini.LoadData(existing.bytes) < 0)
      throw UnreadableSettings(ProblemText(path, "it is not INI text"));
    if (existing.exists && !Writable(target, existing)) throw failure;

    const std::vector<Key> keys = keysFor(read.ini);
    for (const Key& key : keys)
      if (!Storable(key.value)) throw failure;
    const std::string text = Edit(existing.bytes, keys);
    if (!ChangesOnly(existing.bytes, text, keys))
      throw UnreadableSettings(
          ProblemText(path, "it cannot be edited without changing its other settings"));
    if (!ReplaceFile(target, text, existing)) throw failure;
  } catch (const Error&) {
    throw;
  } catch (const std::exception&) {
    throw failure;
  }
}

}  // namespace

void SaveSettings(const std::filesystem::path& path, const Settings& settings) {
  EditSettingsFile(path, [&](const CSimpleIniA&) {
    std::vector<Key> keys = {{kCom, "Port", std::to_string(settings.port)}};
    // A folder the file cannot hold is left as it was; the other keys are saved all the same.
    if (Storable(settings.initialFolder))
      keys.push_back({kPaths, "Default", settings.initialFolder});
    keys.push_back({kBlueTooth, "Enabled", settings.bluetooth ? "1" : "0"});
    return keys;
  });
}

void SaveDevicesEntry(const std::filesystem::path& path, const link::DevicesEntry& entry) {
  EditSettingsFile(path, [&](const CSimpleIniA& existing) {
    const std::optional<int> port = link::ComPortNumber(entry.key);
    std::vector<Key> keys;
    CSimpleIniA::TNamesDepend names;
    existing.GetAllKeys(kDevices, names);
    for (const auto& name : names)
      if (port && link::ComPortNumber(name.pItem) == port)
        keys.push_back({kDevices, name.pItem, entry.value});
    if (keys.empty()) keys.push_back({kDevices, entry.key, entry.value});
    return keys;
  });
}

DeviceMapReport LoadDeviceMapReport(const std::filesystem::path& path) {
  DeviceMapReport report;
  Ini ini;
  report.problem = LoadIni(ini, path);
  if (report.problem) return report;
  CSimpleIniA::TNamesDepend keys;
  ini.ini.GetAllKeys(kDevices, keys);
  for (const auto& key : keys) {
    const auto port = link::ComPortNumber(key.pItem);
    const char* value = ini.ini.GetValue(kDevices, key.pItem);
    if (port && value != nullptr) report.devices[*port] = value;
  }
  return report;
}

link::DeviceMap LoadDeviceMap(const std::filesystem::path& path) {
  return LoadDeviceMapReport(path).devices;
}

link::UploadOptions LoadUploadOptions(const std::filesystem::path& path,
                                      link::UploadOptions options) {
  Ini ini;
  if (LoadIni(ini, path)) return options;
  const auto valueOf = [&](const char* key) -> std::optional<std::string> {
    const char* value = ini.ini.GetValue(kCom, key);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  // "FrameWords= in [COM] of /x/picupload.ini": the key as the user wrote it, and where.
  const auto keyIn = [&](const char* key) {
    return std::string(key) + "= in [" + kCom + "] of " + image::PathText(path);
  };
  const auto refused = [&](const char* key, const std::string& value, const char* takes) {
    return Error(keyIn(key) + " takes " + takes + ", not '" + value + "'");
  };
  const auto integer = [&](const char* key, int low, int high, const char* takes) {
    const std::optional<std::string> value = valueOf(key);
    if (!value) return std::optional<int>();
    const std::optional<int> number = IniInteger(*value);
    if (!number || *number < low || *number > high) throw refused(key, *value, takes);
    return number;
  };

  if (const std::optional<std::string> reset = valueOf("Reset")) {
    if (SameName(*reset, "dtr"))
      options.reset = link::ResetLine::kDtr;
    else if (SameName(*reset, "rts"))
      options.reset = link::ResetLine::kRts;
    else if (SameName(*reset, "none"))
      options.reset = link::ResetLine::kNone;
    else
      throw refused("Reset", *reset, "dtr, rts or none");
  }
  const std::optional<int> inverted = integer("ResetInvert", 0, 1, "1 or 0");
  const std::optional<int> every = integer("ResetEvery", 0, 100, "a number of polls from 0 to 100");
  // With no line to pulse, how it would be pulsed does not matter: Reset=none alone turns the
  // reset off, and the tuning stays in the file for the day it is turned on again.
  if (options.reset != link::ResetLine::kNone) {
    if (inverted) options.resetInverted = *inverted != 0;
    if (every) options.resetEveryPolls = *every;
  }
  if (const std::optional<int> words =
          integer("FrameWords", static_cast<int>(link::kMinMergedFrameWords),
                  static_cast<int>(link::kMaxFrameWords), "a number of words from 8 to 127"))
    options.mergedFrameWords = static_cast<std::size_t>(*words);
  return options;
}

}  // namespace picupload::settings
