// The files an upload log may never be, by any name and whether or not they exist yet.
#include "cli/log_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include "sim/simulator.h"
#include "tests/support/process.h"
#endif

namespace picupload::cli {
namespace {

using support::ReadText;
using support::TempDir;

#ifdef _WIN32
// Windows' file names ignore case: FW.HEX is fw.hex.
TEST(LogGuard, NamesInAnyCaseAreOneFile) {
  TempDir dir;
  EXPECT_TRUE(SameFileName(dir / "new" / "fw.hex", dir / "NEW" / "FW.HEX"));
  EXPECT_FALSE(SameFileName(dir / "fw.hex", dir / "fw.log"));
  // A file named as a COM port, in any folder, opens the port.
  const struct {
    std::filesystem::path log;
    std::string device;
    bool refused;
  } ports[] = {{dir / "com3", "COM3", true},
               {dir / "COM12", "\\\\.\\COM12", true},
               {dir / "COM12", "COM1", false},
               {dir / "COM3.txt", "COM3", false}};
  for (const auto& c : ports) {
    GuardedFiles guarded;
    guarded.hexFile = dir / "fw.hex";
    guarded.devices = {c.device};
    const WrittenLog logs[] = {{c.log, ""}};
    const std::optional<LogRefusal> refusal = CheckUploadLogs(PathText(c.log), logs, guarded);
    EXPECT_EQ(refusal.has_value(), c.refused) << PathText(c.log) << " " << c.device;
  }
}
#else
Options Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "picupload-cli");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return ParseArguments(static_cast<int>(argv.size()), argv.data());
}

// What the guard says of the command line `args` (given --log and the HEX file) in `dir`,
// where the window's settings are dir/picupload.ini.
std::optional<LogRefusal> Check(const TempDir& dir, std::vector<std::string> args) {
  const Options options = Parse(std::move(args));
  GuardedFiles guarded;
  guarded.hexFile = PathFromUtf8(options.file);
  guarded.devices = BoardDevices(options, {});
  guarded.settingsFile = dir / "picupload.ini";
  return CheckUploadLogs(options.logPath, LogsWritten(options, {}), guarded);
}

TEST(LogGuard, RefusesEveryNameOfAGuardedFile) {
  TempDir dir;
  const std::string hex = dir.Write("fw.hex", ":00000001FF\n").string();
  const std::string record = dir.Write("picupload-boards.log", "1\tpassed\n").string();
  std::filesystem::create_directory_symlink(dir.Path(), dir / "same");
  // Links to files that are not there yet: writing through them makes the file.
  std::filesystem::create_symlink(dir / "picupload.ini", dir / "settings.log");
  std::filesystem::create_symlink("picupload-boards.log", dir / "record.log");
  std::filesystem::create_hard_link(hex, dir / "hard.log");
  const std::string device = (dir / "ttyLATE").string();  // a device --wait-port waits for
  struct Case {
    const char* fault;  // what an upload with that log would have done
    std::string log;
    std::vector<std::string> boards;  // the --device options
    std::optional<LogClash> clash;
  };
  const std::string d = dir.Path().string();
  const Case cases[] = {
      {"refused a log of its own", d + "/test.log", {device}, std::nullopt},
      {"refused a log that is no file", "/dev/null", {device}, std::nullopt},
      {"emptied the HEX file", hex, {device}, LogClash::kHexFile},
      {"emptied the HEX file through a folder link",
       d + "/same/fw.hex",
       {device},
       LogClash::kHexFile},
      {"emptied the HEX file under another name", d + "/hard.log", {device}, LogClash::kHexFile},
      {"written the settings the window then reads",
       d + "/picupload.ini",
       {device},
       LogClash::kSettingsFile},
      {"made the settings through a link", d + "/settings.log", {device}, LogClash::kSettingsFile},
      {"made the settings through a folder link",
       d + "/same/./picupload.ini",
       {device},
       LogClash::kSettingsFile},
      {"replaced the boards' record with frame lines", record, {device}, LogClash::kBoardsRecord},
      {"replaced the record through a link", d + "/record.log", {device}, LogClash::kBoardsRecord},
      {"made a record of frame lines",
       d + "/new/picupload-boards.log",
       {device},
       LogClash::kBoardsRecord},
      {"made a file where the device will appear", device, {device}, LogClash::kSerialDevice},
      {"made the device's file through a folder link",
       d + "/same/ttyLATE",
       {device},
       LogClash::kSerialDevice},
      {"refused the logs of several boards",
       d + "/picupload.log",
       {device, d + "/ttyOTHER"},
       std::nullopt},
      // picupload.log and the device "boards" give picupload-boards.log.
      {"emptied the record as a board's log",
       d + "/picupload.log",
       {device, d + "/boards"},
       LogClash::kBoardsRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    std::vector<std::string> args = {"--log", c.log};
    for (const std::string& board : c.boards) args.insert(args.end(), {"--device", board});
    args.push_back(hex);
    const std::optional<LogRefusal> refusal = Check(dir, args);
    EXPECT_EQ(refusal ? std::optional(refusal->clash) : std::nullopt, c.clash)
        << "would have " << c.fault;
  }
  // run.log and the device ttyA give run-ttyA.log, whatever the HEX file is called.
  const std::string named = dir.Write("run-ttyA.log", ":00000001FF\n").string();
  const std::optional<LogRefusal> board =
      Check(dir, {"--log", d + "/run.log", "-d", d + "/ttyA", "-d", device, named});
  EXPECT_EQ(board ? std::optional(board->clash) : std::nullopt, LogClash::kHexFile)
      << "would have emptied the HEX file as a board's log";
  EXPECT_FALSE(std::filesystem::exists(dir / "picupload.ini")) << "the guard made a file";
  EXPECT_EQ(ReadText(record), "1\tpassed\n");
}

// What the user is told: the option, the file, and that another path is wanted.
TEST(LogGuard, SaysWhichFileAndWhichBoard) {
  TempDir dir;
  const std::string hex = dir.Write("fw.hex", ":00000001FF\n").string();
  const std::string d = dir.Path().string();
  const std::optional<LogRefusal> single =
      Check(dir, {"--log", d + "/picupload-boards.log", "-d", "/dev/ttyUSB0", hex});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->text, "--log names the boards' record " + d +
                              "/picupload-boards.log, which the upload log would overwrite; give "
                              "another path");
  const std::optional<LogRefusal> board =
      Check(dir, {"--log", d + "/picupload.log", "-d", "/dev/ttyUSB0", "-d", "/dev/boards", hex});
  ASSERT_TRUE(board);
  EXPECT_EQ(board->text, "--log gives the board on /dev/boards the log " + d +
                             "/picupload-boards.log, which is the boards' record; give another "
                             "path");
  EXPECT_EQ(board->log, dir / "picupload-boards.log");
}

TEST(LogGuard, NamesAreComparedOnceResolved) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory_symlink(dir / "a", dir / "b");
  // Parts that do not exist yet keep their names; dots are dropped.
  EXPECT_EQ(ResolvedPath(dir / "b" / "x" / ".." / "y.log"),
            std::filesystem::canonical(dir.Path()) / "a" / "y.log");
  EXPECT_TRUE(SameFileName(dir / "b" / "new.log", dir / "a" / "new.log"));
  EXPECT_FALSE(SameFileName(dir / "a" / "new.log", dir / "a" / "New.log"));
  EXPECT_FALSE(SameFileName(dir / "a" / "new.log", ""));
  // A link that leads back to itself is not followed for ever.
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  EXPECT_TRUE(SameFileName(dir / "loop", dir / "loop"));
}

const std::string kCli = PICUPLOAD_CLI;
const std::string kBlink = std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex";

// The program refuses such a log as bad usage before any port is opened or file written.
TEST(LogGuard, TheProgramRefusesAndKeepsTheFile) {
  picboot::Simulator sim;
  TempDir dir;
  const auto exe = dir / "picupload-cli";
  std::filesystem::copy_file(kCli, exe);
  const std::string earlier = "1\t2026-01-01 00:00:00\tpassed\tearlier run\n";
  const auto record = dir.Write("picupload-boards.log", earlier);
  std::filesystem::create_symlink(sim.SlavePath(), dir / "boards");
  struct Case {
    const char* fault;
    std::vector<std::string> args;  // before the HEX file
    std::string refusal;
  };
  const Case cases[] = {
      {"a single upload replaced the record with frame lines",
       {"--device", sim.SlavePath(), "--log", record.string()},
       "--log names the boards' record " + record.string() +
           ", which the upload log would overwrite; give another path"},
      {"a board's log named after the device emptied the record",
       {"--device", (dir / "boards").string(), "--device", "/dev/picupload-none", "--log",
        (dir / "picupload.log").string()},
       "--log gives the board on " + (dir / "boards").string() + " the log " + record.string() +
           ", which is the boards' record; give another path"},
      {"the log became the window's settings before they existed",
       {"--device", sim.SlavePath(), "--log", (dir / "picupload.ini").string()},
       "--log names the settings file " + (dir / "picupload.ini").string() +
           ", which the upload log would overwrite; give another path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(kBlink);
    const auto result = support::RunProcess(argv);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err, "picupload-cli: " + c.refusal + "\n");
    EXPECT_EQ(ReadText(record), earlier);
    EXPECT_FALSE(std::filesystem::exists(dir / "picupload.ini"));
    EXPECT_FALSE(std::filesystem::exists(dir / "picupload-boards-2.log"));
  }
  EXPECT_TRUE(sim.Written().none()) << "a board was flashed";
}

// Given no port, the upload polls the one the window saved: a log named as its device, which
// is not there yet, would be made where the device appears.
TEST(LogGuard, TheSavedPortsDeviceIsSparedToo) {
  TempDir dir;
  const auto exe = dir / "picupload-cli";
  std::filesystem::copy_file(kCli, exe);
  const auto device = dir / "ttyLATE";
  dir.Write("picupload.ini", "[COM]\nPort=5\n[Devices]\nCOM5=" + device.string() + "\n");
  const auto result =
      support::RunProcess({exe.string(), "--log", device.string(), "--wait-port", "1", kBlink});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_EQ(result.err, "picupload-cli: --log names the serial device " + device.string() +
                            ", which the upload log would overwrite; give another path\n");
  EXPECT_FALSE(std::filesystem::exists(device));
}
#endif

}  // namespace
}  // namespace picupload::cli
