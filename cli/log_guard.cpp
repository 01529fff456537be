/*
 * Works out which upload logs a run would write, and refuses any log that names a file the run
 * needs. LogsWritten returns the --log path and, with two or more boards, each board's own log
 * derived from that path. CheckUploadLogs compares every log with the HEX file, each board's
 * device, the settings file and the boards' record beside that log. It returns the first clash as
 * a refusal text. SameFileName first compares resolved names, folded to lower case on Windows, and
 * otherwise asks whether both names reach one existing file.
 */
#include "cli/log_guard.h"

#include <algorithm>
#include <system_error>

#include "cli/batch.h"
#include "cli/boards_record.h"
#include "common/file.h"
#include "common/port_names.h"

namespace picupload::cli {

namespace {

// What two names are compared by: Windows' file names ignore case.
std::filesystem::path::string_type NameKey(const std::filesystem::path& path) {
  std::filesystem::path::string_type key = path.native();
#ifdef _WIN32
  // Each wide character is lower-cased, so "Log.TXT" and "log.txt" give the same key.
  for (auto& ch : key) ch = static_cast<wchar_t>(towlower(ch));
#endif
  return key;
}

bool SameDeviceName(const std::filesystem::path& log, const std::string& device) {
#ifdef _WIN32
  // A file called COM3, in any folder, is the port COM3 (\\.\COM3) on Windows.
  const auto number = [](const std::string& name) {
    // With no separator, find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
    // used; "C:\dir\COM3" gives "COM3".
    return ComPortNumber(name.substr(name.find_last_of("/\\") + 1));
  };
  const std::optional<int> port = number(PathText(log));
  // Both names must yield a port number, and the same one; otherwise the file comparison decides.
  if (port && port == number(device)) return true;
#endif
  return SameFileName(log, PathFromUtf8(device));
}

std::string Refusal(const std::string& given, const WrittenLog& log, const std::string& what) {
  // An empty board means the log --log names itself, so the message quotes the path as the user
  // typed it.
  if (log.board.empty())
    return "--log names " + what + " " + given +
           ", which the upload log would overwrite; give another path";
  // A board's own log is named after --log and its device: not what the user typed.
  return "--log gives the board on " + log.board + " the log " + PathText(log.path) +
         ", which is " + what + "; give another path";
}

}  // namespace

std::vector<std::string> BoardDevices(const Options& options, const DeviceMap& devices) {
  std::vector<std::string> boards;
  // Device names win over port numbers. With neither, the list stays empty because the port is
  // still to be chosen.
  if (!options.device.empty()) {
    boards.push_back(options.device);
    boards.insert(boards.end(), options.otherDevices.begin(), options.otherDevices.end());
  } else if (options.portGiven) {
    boards.push_back(ComDeviceName(options.port, devices));
    for (const int port : options.otherPorts) boards.push_back(ComDeviceName(port, devices));
  }
  return boards;
}

std::vector<WrittenLog> LogsWritten(const Options& options, const DeviceMap& devices) {
  if (options.logPath.empty()) return {};
  const std::filesystem::path log = PathFromUtf8(options.logPath);
  std::vector<WrittenLog> logs = {{log, ""}};
  const std::vector<std::string> boards = BoardDevices(options, devices);
  // With one board or none, only the --log path is written.
  if (boards.size() < 2) return logs;
  // Named as the boards' run names them, in the same order.
  std::vector<std::filesystem::path> taken;
  for (const std::string& board : boards)
    logs.push_back({UploadLogPathForDevice(log, board, taken), board});
  return logs;
}

bool SameFileName(const std::filesystem::path& one, const std::filesystem::path& other) {
  // An empty path matches nothing, so a HEX file or log path that was never set never clashes.
  if (one.empty() || other.empty()) return false;
  if (NameKey(ResolvedPath(one)) == NameKey(ResolvedPath(other))) return true;
  return NameSameFile(one, other);
}

std::optional<LogRefusal> CheckUploadLogs(const std::string& given,
                                          std::span<const WrittenLog> logs,
                                          const GuardedFiles& guarded) {
  for (const WrittenLog& log : logs) {
    if (IsNullDevice(log.path)) continue;
    const auto refuse = [&](LogClash clash, const std::string& what) {
      return LogRefusal{clash, log.path, Refusal(given, log, what)};
    };
    // The checks run in this order, which decides the clash reported when a log matches more than
    // one file.
    if (SameFileName(log.path, guarded.hexFile)) return refuse(LogClash::kHexFile, "the HEX file");
    for (const std::string& device : guarded.devices)
      if (SameDeviceName(log.path, device))
        return refuse(LogClash::kSerialDevice, "the serial device");
    if (guarded.settingsFile && SameFileName(log.path, *guarded.settingsFile))
      return refuse(LogClash::kSettingsFile, "the settings file");
    // The boards' record is found from the log's own path, so it is checked for each log.
    if (SameFileName(log.path, BoardsRecordPath(log.path)))
      return refuse(LogClash::kBoardsRecord, "the boards' record");
  }
  return std::nullopt;
}

}  // namespace picupload::cli
