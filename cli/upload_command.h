#pragma once
// picupload-cli's upload, whichever way it runs (one board, several at once, board after board),
// from the options to the exit status. The program's main() gives it its streams, its signals
// and the window's settings; everything else is here, where the tests reach it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/board_run.h"
#include "cli/cli_options.h"
#include "image/code_table.h"
#include "link/port_list.h"

namespace picupload::cli {

// What the upload needs of the process that runs it.
struct CommandEnvironment {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool inputIsTerminal = false;
  bool errorIsTerminal = false;
  // True once a cancel signal came.
  std::function<bool()> cancelRequested;
  // Starts a worker with the cancel signals kept away from its thread.
  WorkerStarter startWorker;
  // Asks whether to overwrite the bootloader; true only for an explicit yes.
  std::function<bool()> askOverlap;
  // Where port numbers lead: the window's [Devices] section, read when a port number is used.
  std::function<link::DeviceMap()> loadDevices;
  // Whether a path is, under any name, the window's settings file.
  std::function<bool(const std::filesystem::path&)> isSettingsFile;
  // --trace times every port operation from here.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// A run refused before any upload began: its reason on `env.err` and, for a script that reads
// events, as the one end event on `env.out`. Returns `status`.
int Refuse(const Options& options, const CommandEnvironment& env, const std::string& reason,
           int status, const std::string& detail = "");

// Uploads the table as the options say and returns the exit status.
int RunUpload(const Options& options, const image::CodeTable& table, const CommandEnvironment& env);

}  // namespace picupload::cli
