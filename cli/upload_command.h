#pragma once
// picupload-cli's upload, whichever way it runs (one board, several at once, board after board),
// from the options to the exit status. The program's main() gives it its streams, its signals
// and the window's settings; everything else is here, where the tests reach it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/board_run.h"
#include "cli/cli_options.h"
#include "cli/port_factory.h"
#include "image/code_table.h"
#include "link/clock.h"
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
  // Makes the cancel signals cancel, once an upload is to run.
  std::function<void()> catchCancelSignals;
  // Starts a worker with the cancel signals kept away from its thread.
  WorkerStarter startWorker;
  // Asks whether to overwrite the bootloader; true only for an explicit yes.
  std::function<bool()> askOverlap;
  // Where port numbers lead: the window's [Devices] section, read when a port number is used.
  std::function<link::DeviceMap()> loadDevices;
  // The window's [COM] Port= and its Bluetooth setting, when its settings file gives a port: the
  // port polled when the command line names none.
  std::function<std::optional<SavedPort>()> loadSavedPort;
  // The window's settings file as the texts name it.
  std::string settingsName = "picupload.ini";
  // Whether a path is, under any name, the window's settings file.
  std::function<bool(const std::filesystem::path&)> isSettingsFile;
  // --trace times every port operation from here.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The seams a test replaces; null or empty: the system's own. The clock every wait takes its
  // time from; how a device opens; what is said of an adapter's latency; the ports present.
  link::Clock* clock = nullptr;
  SystemPortOpen openDevice = {};
  // How --monitor opens the board's port at its baud; empty: the system's own.
  std::function<std::unique_ptr<link::SerialPort>(const std::string& device, bool bluetooth,
                                                  int baud)>
      openMonitor = {};
  std::function<std::string(const std::string& device)> latencyNote = {};
  std::function<std::vector<link::PortInfo>()> listPorts = {};
};

// A run refused before any upload began.
struct Refusal {
  std::string_view reason;  // the JSON end event's reason (json_events.h)
  std::string message;      // the outcome text, without the program's name
  int status = 2;
  std::string detail = {};   // plain text; empty when there is none
  bool programSays = false;  // the program's own words: a person reads them after its name
};

// Says the refusal on `env.err` and, for a script that reads events, as the one end event on
// `env.out`. Returns its status.
int Refuse(const Options& options, const CommandEnvironment& env, const Refusal& refusal);

// What a listing printed must have arrived: on a full disk or a closed pipe the output is cut
// short, and a script must not take it for the whole. Returns `status`, or 1 when `env.out`
// failed, said on `env.err`. Clear errno before the output, so that it holds the write's reason.
int FinishOutput(const CommandEnvironment& env, int status);

// Uploads the table as the options say and returns the exit status.
int RunUpload(const Options& options, const image::CodeTable& table, const CommandEnvironment& env);

// Every mode but help and version: the port listing, the HEX file's listing, the dry run and the
// upload. Returns the exit status.
int RunCommand(const Options& options, const CommandEnvironment& env);

}  // namespace picupload::cli
