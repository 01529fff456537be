#pragma once
// The files an upload log must never be. The log is emptied before the first frame: named, under
// any name, as the HEX file, a board's serial device, the window's settings or the boards'
// record, it would destroy what the user had, whether or not that file exists yet.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "common/port_names.h"

namespace picupload::cli {

struct GuardedFiles {
  std::filesystem::path hexFile;
  std::vector<std::string> devices;                   // every board's device, as it opens
  std::optional<std::filesystem::path> settingsFile;  // the window's picupload.ini, when known
};

enum class LogClash { kHexFile, kSerialDevice, kSettingsFile, kBoardsRecord };

struct LogRefusal {
  LogClash clash;
  std::filesystem::path log;  // the log that would be written
  std::string text;           // why, and what to do: the reason of a usage error
};

// A log the upload would write: the one --log names, or with several boards each board's own.
struct WrittenLog {
  std::filesystem::path path;
  std::string board;  // the device whose log it is; empty for the one --log names
};

// The first of `logs` that is a guarded file or the boards' record beside it, said as the
// refusal of `given` (the --log value as typed). The null device guards nothing.
std::optional<LogRefusal> CheckUploadLogs(const std::string& given,
                                          std::span<const WrittenLog> logs,
                                          const GuardedFiles& guarded);

// What an upload with `options` would write, and the devices its boards open, known before any
// port is chosen (`devices` maps port numbers): none when the port is left to be chosen.
std::vector<WrittenLog> LogsWritten(const Options& options, const DeviceMap& devices);
std::vector<std::string> BoardDevices(const Options& options, const DeviceMap& devices);

// Whether two names lead to one file: the same resolved name (on Windows in any case), or one
// existing file under both.
bool SameFileName(const std::filesystem::path& one, const std::filesystem::path& other);

}  // namespace picupload::cli
