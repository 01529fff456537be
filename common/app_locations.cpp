#include "common/app_locations.h"

#include <cstdlib>
#include <system_error>

#include "common/error.h"

#ifdef _WIN32
#include <windows.h>

#include "common/unique_handle.h"
#include "common/utf16.h"
#else
#include <unistd.h>
#endif

namespace picupload {

namespace {

// The folders a package manager owns. /usr/local and /opt hold programs installed by hand, and
// belong to root just as much.
constexpr const char* kPosixSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64",
                                               "/opt", "/etc", "/var",  "/snap"};

// Windows' file names compare without regard to ASCII case ("C:\\program files" is Program Files).
std::string Folded(const std::filesystem::path& part, HostSystem system) {
  std::string text = part.generic_string();
  if (system == HostSystem::kWindows)
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Whether `folder` is `root` or inside it, by name: the folders are looked at as the system
// names them, without following links.
bool IsWithin(const std::filesystem::path& folder, const std::filesystem::path& root,
              HostSystem system) {
  if (root.empty()) return false;
  const std::filesystem::path a = folder.lexically_normal();
  const std::filesystem::path b = root.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    // A trailing separator leaves an empty last element: the root is already matched.
    if (bi->empty()) break;
    if (ai == a.end() || Folded(*ai, system) != Folded(*bi, system)) return false;
  }
  return true;
}

std::filesystem::path PathOf(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(Utf16(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

std::string PathUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return Utf8(path.wstring());
#else
  return path.string();
#endif
}

// XDG base folders must be absolute; a relative value is to be ignored.
std::optional<std::filesystem::path> AbsoluteOrNothing(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  // By the POSIX rule, whichever system the choice is computed on (the tests run on both).
  if (value->front() != '/') return std::nullopt;
  return PathOf(*value);
}

std::filesystem::path XdgFolder(const std::optional<std::string>& variable,
                                const std::optional<std::string>& home, const char* underHome,
                                const char* variableName) {
  if (auto set = AbsoluteOrNothing(variable)) return *set / "picupload";
  if (auto homeFolder = AbsoluteOrNothing(home)) return *homeFolder / underHome / "picupload";
  throw Error(std::string("no home folder: neither $") + variableName + " nor $HOME is set");
}

std::optional<std::string> Environment(const char* name) {
#ifdef _WIN32
  // The wide environment: a user name outside the ANSI code page must survive.
  const std::wstring wideName = Utf16(name);
  const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  if (written == 0 || written >= size) return std::nullopt;
  value.resize(written);
  return Utf8(value);
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

bool FolderWritable(const std::filesystem::path& folder) {
#ifdef _WIN32
  // Windows' access rights say little about a folder (virtualisation, ACLs): a file made and
  // dropped at once answers for sure.
  const std::filesystem::path probe = folder / L"picupload-write-probe.tmp";
  UniqueWin32Handle file(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                     nullptr));
  return file.Valid();
#else
  return access(folder.c_str(), W_OK) == 0;
#endif
}

}  // namespace

bool IsSystemFolder(const std::filesystem::path& folder, const LocationFacts& facts) {
  if (facts.system == HostSystem::kWindows) {
    for (const auto& root : facts.windowsSystemFolders)
      if (IsWithin(folder, root, facts.system)) return true;
    return false;
  }
  for (const char* root : kPosixSystemFolders)
    if (IsWithin(folder, root, facts.system)) return true;
  return false;
}

AppLocations ChooseLocations(const LocationFacts& facts) {
  // A picupload.ini the user put beside the program wins even in a system folder: it is how a
  // portable copy is asked for, and the file is there already.
  if (facts.settingsBesideProgram ||
      (facts.programFolderWritable && !IsSystemFolder(facts.programFolder, facts))) {
    return {.portable = true,
            .settingsFile = facts.programFolder / kSettingsFileName,
            .uploadLog = facts.programFolder / kUploadLogName};
  }
  if (facts.system == HostSystem::kWindows) {
    // Windows sets %APPDATA% for every user, always absolute.
    if (!facts.appData || facts.appData->empty())
      throw Error("no home folder: %APPDATA% is not set");
    const std::filesystem::path folder = PathOf(*facts.appData) / "picupload";
    return {.portable = false,
            .settingsFile = folder / kSettingsFileName,
            .uploadLog = folder / kUploadLogName};
  }
  return {.portable = false,
          .settingsFile = XdgFolder(facts.xdgConfigHome, facts.home, ".config", "XDG_CONFIG_HOME") /
                          kSettingsFileName,
          .uploadLog = XdgFolder(facts.xdgStateHome, facts.home, ".local/state", "XDG_STATE_HOME") /
                       kUploadLogName};
}

LocationFacts LiveLocationFacts(const std::filesystem::path& programFolder) {
  LocationFacts facts;
  facts.programFolder = programFolder;
  std::error_code error;
  facts.settingsBesideProgram =
      std::filesystem::exists(programFolder / kSettingsFileName, error) && !error;
  facts.programFolderWritable = FolderWritable(programFolder);
#ifdef _WIN32
  facts.system = HostSystem::kWindows;
  facts.appData = Environment("APPDATA");
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "SystemRoot"})
    if (auto value = Environment(name); value && !value->empty())
      facts.windowsSystemFolders.push_back(PathOf(*value));
#else
  facts.system = HostSystem::kPosix;
  facts.xdgConfigHome = Environment("XDG_CONFIG_HOME");
  facts.xdgStateHome = Environment("XDG_STATE_HOME");
  facts.home = Environment("HOME");
#endif
  return facts;
}

AppLocations LocationsOf(const std::filesystem::path& executable) {
  return ChooseLocations(LiveLocationFacts(executable.parent_path()));
}

void CreateFolderFor(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  if (folder.empty()) return;
  std::error_code error;
  // The default permissions, less the user's umask, as any program of theirs would make it.
  std::filesystem::create_directories(folder, error);
  if (error)
    throw Error("cannot create the folder " + PathUtf8(folder) + ": " + error.message(), error);
}

}  // namespace picupload
