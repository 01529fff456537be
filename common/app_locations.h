#pragma once
// Where the settings file and the upload log live. A program unpacked into a folder of the user's
// keeps both beside itself (portable); one installed into a system folder keeps them in the
// user's own folders, so that nothing is ever written under /usr or Program Files.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace picupload {

struct AppLocations {
  bool portable = true;
  std::filesystem::path settingsFile;
  std::filesystem::path uploadLog;
};

enum class HostSystem { kPosix, kWindows };

// Everything the choice depends on, gathered by LiveLocationFacts, made up by the tests.
struct LocationFacts {
  HostSystem system = HostSystem::kPosix;
  std::filesystem::path programFolder;
  // A picupload.ini beside the program: the user chose to keep the settings there.
  bool settingsBesideProgram = false;
  bool programFolderWritable = false;
  // The environment's values, unset when absent.
  std::optional<std::string> xdgConfigHome;
  std::optional<std::string> xdgStateHome;
  std::optional<std::string> home;
  std::optional<std::string> appData;
  // Windows: %ProgramFiles%, %ProgramFiles(x86)%, %ProgramW6432% and %SystemRoot% as set.
  std::vector<std::filesystem::path> windowsSystemFolders;
};

inline constexpr char kSettingsFileName[] = "picupload.ini";
inline constexpr char kUploadLogName[] = "test.log";

// Whether `folder` belongs to the system's installed programs (/usr, /opt, Program Files...),
// where a program must not write even when it could (as root, or under Wine).
bool IsSystemFolder(const std::filesystem::path& folder, const LocationFacts& facts);

// Throws Error when installed and the environment names no home folder to use.
AppLocations ChooseLocations(const LocationFacts& facts);

// The facts of this process for a program in `programFolder`.
LocationFacts LiveLocationFacts(const std::filesystem::path& programFolder);

// The locations of the program at `executable`, from the live facts.
AppLocations LocationsOf(const std::filesystem::path& executable);

// Creates the folder that will hold `file` when it is missing, with the user's umask; throws
// Error with the system's code when it cannot.
void CreateFolderFor(const std::filesystem::path& file);

}  // namespace picupload
