// picupload-cli: the window's upload for scripts and terminals.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/batch.h"
#include "cli/cli_options.h"
#include "cli/console_host.h"
#include "cli/console_text.h"
#include "cli/exit_status.h"
#include "cli/json_events.h"
#include "cli/listing.h"
#include "cli/monitor.h"
#include "cli/port_listing.h"
#include "cli/port_wait.h"
#include "cli/repeat.h"
#include "common/app_locations.h"
#include "common/error.h"
#include "common/standard_streams.h"
#include "link/port_doctor.h"
#ifdef _WIN32
#include "common/utf16.h"
#endif
#include "image/file_access.h"
#include "image/hex_reader.h"
#include "link/executable_path.h"
#include "link/latency_timer.h"
#include "link/port_list.h"
#include "link/programming_worker.h"
#include "link/serial_port.h"
#include "link/tracing_port.h"
#include "link/upload_frames.h"
#include "picupload_version.h"
#ifndef _WIN32
#include "settings/settings.h"
#endif

namespace {

using namespace picupload;

using cli::kExitCanceled;
using cli::kExitFailed;
using cli::kExitUsage;

// --trace times every port operation from here.
const std::chrono::steady_clock::time_point g_started = std::chrono::steady_clock::now();

// Set by the signal handlers, read by the thread that runs the upload; lock-free, so the
// handlers may store to it.
std::atomic<int> g_cancelSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void OnCancelSignal(int signal) {
  g_cancelSignal.store(signal);
}

#ifdef _WIN32
void IgnoreClosedOutput() {}

// Ctrl-C and Ctrl-Break cancel. Closing the console window, logging off or shutting down end
// the process as soon as this handler returns, so it cancels and then waits: the upload ends
// cleanly (the frame on the line answered and logged) and the process exits meanwhile, before
// the system's grace period of about five seconds runs out.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_cancelSignal.store(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_cancelSignal.store(SIGTERM);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

void CatchCancelSignals() {
  std::signal(SIGTERM, OnCancelSignal);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}
#else
constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A closed standard output or error (picupload-cli ... | head) must lose text, never the upload:
// writes then fail with EPIPE instead of ending the process with the chip half programmed.
void IgnoreClosedOutput() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void CatchCancelSignals() {
  struct sigaction cancel {};
  cancel.sa_handler = OnCancelSignal;
  sigemptyset(&cancel.sa_mask);
  for (const int signal : kCancelSignals) sigaction(signal, &cancel, nullptr);
}

// While alive, the cancel signals are blocked in this thread; a thread started meanwhile keeps
// them blocked, so they always reach the thread that watches for them, never the worker's reads
// and writes.
class CancelSignalsBlocked {
 public:
  CancelSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : kCancelSignals) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~CancelSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  const sigset_t& Previous() const { return previous_; }
  CancelSignalsBlocked(const CancelSignalsBlocked&) = delete;
  CancelSignalsBlocked& operator=(const CancelSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Waits until standard input has a line or its end to read; false when a cancel signal came
// first. The signals get through only inside pselect, so one that arrives just before the wait
// ends it too, instead of being noticed after a read that never returns.
bool WaitForInput() {
  const CancelSignalsBlocked blocked;
  for (;;) {
    if (g_cancelSignal.load() != 0) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    const int ready =
        pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, nullptr, &blocked.Previous());
    // On a failure other than the signal, the read that follows reports the end of input.
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}
#endif

bool CancelSignalled() {
  return g_cancelSignal.load() != 0;
}

// Starts the worker with the cancel signals blocked, so that they always reach this thread and
// never interrupt the worker's port reads and writes.
void StartWorker(link::ProgrammingWorker& worker) {
#ifndef _WIN32
  const CancelSignalsBlocked blocked;
#endif
  worker.Start();
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

// Overwriting the bootloader is destructive: only an explicit yes goes on; an empty line, the
// end of input or a signal answer no.
bool AskOverlap() {
  std::fprintf(stderr, "%s [y/N] ", link::kOverlapQuestion);
  std::fflush(stderr);
  std::string answer;
#ifndef _WIN32
  if (!WaitForInput()) {
    std::fprintf(stderr, "\n");
    return false;
  }
#endif
  if (!std::getline(std::cin, answer)) {
    std::fprintf(stderr, "\n");
    return false;
  }
  return cli::IsExplicitYes(answer);
}

// A run refused before any upload began: its reason on standard error and, for a script that
// reads events, as the one end event.
int Refuse(const cli::Options& options, const std::string& reason, int status,
           const std::string& detail = "") {
  std::fputs(cli::FailureText(reason, detail, "").c_str(), stderr);
  if (options.json) {
    cli::JsonEventWriter events(stdout);
    events.Write(cli::JsonEvent("end")
                     .Flag("ok", false)
                     .Text("message", reason)
                     .TextOrNull("detail", detail)
                     .TextOrNull("hint", "")
                     .Number("exit", status));
  }
  return status;
}

// The window's settings file, where the window keeps it (beside the program when portable);
// throws Error when the program's own path is unknown or no folder can hold it.
std::filesystem::path WindowSettingsPath() {
  return LocationsOf(link::ExecutablePath()).settingsFile;
}

// Whether `path` is, under any name, the settings file beside the program.
bool IsSettingsFile(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path settings;
  try {
    settings = WindowSettingsPath();
  } catch (const Error&) {
    return false;
  }
  return std::filesystem::equivalent(path, settings, error) && !error;
}

// --port opens what the window opens: on POSIX, through the [Devices] section of the window's
// settings file beside the program. A settings file that cannot be read leaves the ports on
// their default devices, said once; it must not end the program.
link::DeviceMap LoadDevices() {
#ifdef _WIN32
  return {};
#else
  std::filesystem::path ini;
  try {
    ini = WindowSettingsPath();
  } catch (const Error& e) {
    std::fprintf(stderr, "picupload-cli: warning: %s; no port is mapped\n",
                 EscapeControls(e.what()).c_str());
    return {};
  }
  try {
    settings::DeviceMapReport report = settings::LoadDeviceMapReport(ini);
    if (report.problem)
      std::fprintf(stderr, "picupload-cli: warning: %s\n", EscapeControls(*report.problem).c_str());
    return std::move(report.devices);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picupload-cli: warning: cannot read %s (%s); no port is mapped\n",
                 EscapeControls(image::PathText(ini)).c_str(), EscapeControls(e.what()).c_str());
    return {};
  }
#endif
}

// After a successful upload: the board's port again, at the baud of its own program, printing
// what that program sends until a cancel signal (the end the user chose: status 0) or a
// hang-up. With `json`, what arrives and what happens are events.
int Monitor(const std::string& device, const cli::Options& options, link::Clock& clock,
            cli::JsonEventHost* json) {
  auto tell = [&](const std::string& text) {
    if (json != nullptr) {
      json->Write(json->Event("note").Text("text", text));
    } else {
      std::fprintf(stderr, "picupload-cli: %s\n", EscapeControls(text).c_str());
    }
  };
  std::unique_ptr<link::SerialPort> port;
  try {
    port = link::OpenSerialDevice(device, options.bluetooth, clock, options.monitorBaud);
  } catch (const link::PortOpenError& e) {
    tell(std::string("cannot monitor the board: ") + e.what());
    return kExitFailed;
  }
  if (json != nullptr) {
    json->Write(json->Event("monitor").Number("baud", options.monitorBaud));
  } else {
    std::fprintf(stderr,
                 "Monitoring %s at %d baud: switch the board off and on to start its program; "
                 "Ctrl-C ends.\n",
                 EscapeControls(device).c_str(), options.monitorBaud);
  }
  const cli::MonitorEnd end =
      cli::MonitorPort(*port, device, CancelSignalled, [&](const std::string& text) {
        if (json != nullptr) {
          json->Write(json->Event("received").Text("text", text));
        } else {
          std::fputs(text.c_str(), stdout);
          std::fflush(stdout);
        }
      });
  try {
    port->Close();
  } catch (const link::PortError&) {
    // Nothing was sent on it: a failed close changes nothing for the board.
  }
  if (end == cli::MonitorEnd::kHungUp) tell("the line hung up; monitor ended");
  return cli::kExitSuccess;
}

// An adapter that holds every reply for its latency timer slows each frame down; said once,
// as the port opens once per run.
void TellAdapterLatency(const std::string& device, link::WorkerHost* host) {
  const std::string note = link::AdapterLatencyNote(device);
  if (note.empty()) return;
  if (host != nullptr) {
    host->PostNote(note);
  } else {
    std::fprintf(stderr, "picupload-cli: warning: %s\n", EscapeControls(note).c_str());
  }
}

// --trace: each port operation as one line on standard error.
std::unique_ptr<link::SerialPort> TracedToStandardError(std::unique_ptr<link::SerialPort> port,
                                                        const std::string& device) {
  return std::make_unique<link::TracingPort>(
      std::move(port), EscapeControls(device),
      [](std::string_view line) {
        // One write per line, so that lines from the worker and the main thread never mix.
        std::string text(line);
        text += '\n';
        std::fputs(text.c_str(), stderr);
      },
      g_started);
}

// --port or --device more than once: the same image to every board at once.
int UploadToSeveralBoards(const cli::Options& options, const image::CodeTable& table,
                          const std::filesystem::path& logPath, const link::DeviceMap& devices) {
  cli::BoardsRun run;
  if (options.device.empty()) {
    run.devices.push_back(link::ComDeviceName(options.port, devices));
    for (const int port : options.otherPorts)
      run.devices.push_back(link::ComDeviceName(port, devices));
  } else {
    run.devices.push_back(options.device);
    run.devices.insert(run.devices.end(), options.otherDevices.begin(), options.otherDevices.end());
  }
  // Two port numbers mapped to one device would have two workers fight over one port.
  for (std::size_t i = 0; i < run.devices.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (run.devices[i] == run.devices[j])
        return Refuse(options, "picupload-cli: two boards name the device " + run.devices[i],
                      kExitUsage);
  run.logPath = logPath;
  run.hexPath = image::PathFromUtf8(options.file);
  run.upload = cli::UploadOptionsFor(options);
  run.display = options.json         ? cli::BoardDisplay::kJson
                : options.quiet      ? cli::BoardDisplay::kQuiet
                : IsTerminal(stderr) ? cli::BoardDisplay::kTerminal
                                     : cli::BoardDisplay::kPlain;
  return cli::UploadToBoards(run, table, StartWorker, CancelSignalled, stdout, stderr);
}

int Upload(const cli::Options& options, const image::CodeTable& table) {
  const bool protectBootloader = options.protectBootloader;
  CatchCancelSignals();
  if (!protectBootloader && image::ReachesBootloader(table) && !options.yes) {
    if (!IsTerminal(stdin)) {
      return Refuse(options,
                    "picupload-cli: the code reaches the bootloader region (0x1FA0 to 0x1FFF); "
                    "confirm on a terminal or pass --yes",
                    kExitUsage);
    }
    if (!AskOverlap())
      return Refuse(options, "Upload not started.",
                    g_cancelSignal.load() != 0 ? kExitCanceled : kExitFailed);
  }
  if (g_cancelSignal.load() != 0) return Refuse(options, "Upload not started.", kExitCanceled);

  std::filesystem::path logPath;
  if (options.logPath.empty()) {
    try {
      logPath = LocationsOf(link::ExecutablePath()).uploadLog;
      CreateFolderFor(logPath);
    } catch (const Error& e) {
      return Refuse(
          options,
          std::string("picupload-cli: no folder for the upload log: ") + e.what() + "; give --log",
          kExitFailed);
    }
  } else {
    logPath = image::PathFromUtf8(options.logPath);
    // The settings beside the program hold the user's port mapping and the window's choices; an
    // upload log written over them would lose both.
    if (IsSettingsFile(logPath))
      return Refuse(options,
                    "picupload-cli: --log names the settings file " + options.logPath +
                        ", which the upload log would overwrite; give another path",
                    kExitUsage);
  }
  const link::DeviceMap devices = options.device.empty() ? LoadDevices() : link::DeviceMap{};
  if (!options.otherPorts.empty() || !options.otherDevices.empty())
    return UploadToSeveralBoards(options, table, logPath, devices);

  link::SystemClock clock;
  std::error_code portError;
  std::string portDevice;
  link::WorkerHost* noteHost = nullptr;  // where the adapter's latency is told, once there is one
  link::PortOpener opener = [&](int port, bool bluetooth) {
    portDevice = options.device.empty() ? link::ComDeviceName(port, devices) : options.device;
    const cli::PortPatience patience{.forDevice = std::chrono::seconds(options.waitPortSeconds)};
    try {
      auto opened = cli::OpenWhenReady(
          portDevice, [&] { return link::OpenSerialDevice(portDevice, bluetooth, clock); },
          patience, clock,
          [](const std::string& text) {
            std::fprintf(stderr, "picupload-cli: %s\n", text.c_str());
          },
          CancelSignalled);
      TellAdapterLatency(portDevice, noteHost);
      if (options.trace) return TracedToStandardError(std::move(opened), portDevice);
      return opened;
    } catch (const link::PortOpenError& e) {
      portError = e.Code();
      throw;
    }
  };

  const link::UploadOptions uploadOptions = cli::UploadOptionsFor(options);
  const bool terminal = IsTerminal(stderr);
  const cli::ConsoleHost::Style style =
      options.quiet ? cli::ConsoleHost::Style::kQuiet
                    // Trace lines in between would break a line that is redrawn in place.
                    : (terminal && !options.trace ? cli::ConsoleHost::Style::kTerminal
                                                  : cli::ConsoleHost::Style::kPlain);
  if (options.repeat) {
    return cli::UploadBoardAfterBoard(
        {.upload = uploadOptions,
         .openPort = opener,
         .portHint =
             [&] {
               return portError
                          ? link::PortDoctorText(portError, portDevice, *link::LiveSystemFacts())
                          : "";
             },
         .logPath = logPath,
         .hexPath = image::PathFromUtf8(options.file),
         .style = style,
         .json = options.json,
         .boardCount = options.boardCount},
        table, StartWorker, CancelSignalled, stdout, stderr);
  }
  cli::JsonEventWriter events(stdout);
  cli::JsonEventHost* jsonHost = nullptr;
  std::unique_ptr<cli::UploadHost> host;
  if (options.json) {
    auto eventHost = std::make_unique<cli::JsonEventHost>(
        events, "", cli::FrameAddresses(table, protectBootloader, uploadOptions.mergedFrameWords));
    jsonHost = eventHost.get();
    host = std::move(eventHost);
  } else {
    host = std::make_unique<cli::ConsoleHost>(
        stderr, style, cli::FrameCount(table, protectBootloader, uploadOptions.mergedFrameWords));
  }
  noteHost = host.get();

  auto worker = link::ProgrammingWorker::Create(
      uploadOptions, table, host.get(),
      {*host, clock, opener, logPath, image::PathFromUtf8(options.file)});
  StartWorker(*worker);
  while (!host->WaitForEnd(std::chrono::milliseconds(20))) {
    if (CancelSignalled()) worker->RequestCancel();
  }
  worker->WaitFor();

  const std::string& error = worker->Failure();
  const std::string outcome = host->Outcome();
  const std::string hint =
      portError ? link::PortDoctorText(portError, portDevice, *link::LiveSystemFacts()) : "";
  if (jsonHost != nullptr) {
    int status = error.empty()                  ? cli::kExitSuccess
                 : error == link::kCanceledMark ? kExitCanceled
                                                : kExitFailed;
    if (error.empty() && options.monitorBaud != 0)
      status = Monitor(portDevice, options, clock, jsonHost);
    jsonHost->WriteEnd({.ok = error.empty(),
                        .message = outcome,
                        .detail = worker->ErrorDetail(),
                        .hint = hint,
                        .exitStatus = status,
                        .log = logPath});
    return status;
  }
  if (error.empty()) {
    std::printf("%s\n", outcome.c_str());
    std::fflush(stdout);
    // A success can still carry a note, such as a port that failed to close afterwards.
    if (!worker->ErrorDetail().empty())
      std::fprintf(stderr, "%s\n", EscapeControls(worker->ErrorDetail()).c_str());
    if (options.monitorBaud != 0) return Monitor(portDevice, options, clock, nullptr);
    return 0;
  }
  std::fputs(cli::FailureText(outcome, worker->ErrorDetail(), hint).c_str(), stderr);
  return error == link::kCanceledMark ? kExitCanceled : kExitFailed;
}

// What a listing printed must have arrived: on a full disk or a closed pipe the output is cut
// short, and a script must not take it for the whole. errno is cleared before the output, so
// that it still holds the write's reason here.
int FinishStandardOutput(int status) {
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return status;
  const int reason = errno;
  if (reason == EPIPE) return cli::kExitClosedPipe;
  std::fprintf(stderr, "picupload-cli: cannot write to standard output%s%s\n",
               reason != 0 ? ": " : "",
               reason != 0 ? std::generic_category().message(reason).c_str() : "");
  return kExitFailed;
}

// --list-ports: what is plugged in, and which port numbers open it today.
int ListPorts(const cli::Options& options) {
  const link::DeviceMap devices = LoadDevices();
  std::vector<link::PortInfo> ports;
  try {
    ports = link::ListSerialPorts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picupload-cli: %s\n", EscapeControls(e.what()).c_str());
    return kExitFailed;
  }
  if (ports.empty()) std::fprintf(stderr, "picupload-cli: no serial port found\n");
  const std::string text =
      options.json ? cli::PortListJson(ports, devices) : cli::PortListText(ports, devices);
  errno = 0;
  std::fputs(text.c_str(), stdout);
  return FinishStandardOutput(cli::kExitSuccess);
}

int Run(int argc, char** argv) {
  IgnoreClosedOutput();
#ifdef _WIN32
  // Arguments as UTF-16 from the system, carried as UTF-8, so any file name opens.
  (void)argv;
  SetConsoleOutputCP(CP_UTF8);
  int wideCount = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  std::vector<std::string> utf8;
  for (int i = 0; i < wideCount; ++i) utf8.push_back(Utf8(wide[i]));
  LocalFree(wide);
  std::vector<const char*> args;
  for (const auto& a : utf8) args.push_back(a.c_str());
  argc = static_cast<int>(args.size());
  const char* const* argValues = args.data();
#else
  const char* const* argValues = argv;
#endif
  cli::Options options;
  try {
    options = cli::ParseArguments(argc, argValues);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "picupload-cli: %s\nTry 'picupload-cli --help'.\n",
                 EscapeControls(e.what()).c_str());
    return kExitUsage;
  }
  if (options.mode == cli::Mode::kHelp) {
    errno = 0;
    std::fputs(cli::kUsage, stdout);
    // Where this copy's files are, as the window finds them too.
    try {
      const AppLocations here = LocationsOf(link::ExecutablePath());
      std::printf("\nThis copy is %s:\n  settings    %s\n  upload log  %s\n",
                  here.portable ? "portable" : "installed",
                  EscapeControls(image::PathText(here.settingsFile)).c_str(),
                  EscapeControls(image::PathText(here.uploadLog)).c_str());
    } catch (const Error&) {
      // The general rule above says it; the program's own path is not needed for help.
    }
    return FinishStandardOutput(cli::kExitSuccess);
  }
  if (options.mode == cli::Mode::kVersion) {
    errno = 0;
    if (options.json)
      std::printf("{\"program\":\"picupload-cli\",\"version\":\"%s\"}\n", PICUPLOAD_VERSION);
    else
      std::printf("picupload-cli %s\n", PICUPLOAD_VERSION);
    return FinishStandardOutput(cli::kExitSuccess);
  }

  if (options.mode == cli::Mode::kListPorts) return ListPorts(options);

  image::CodeTable table;
  try {
    table = image::ReadHexFile(image::PathFromUtf8(options.file), options.protectBootloader);
  } catch (const IoError& e) {
    // The system's text alone ("The specified file was not found") does not say which file.
    return Refuse(options, e.what(), kExitUsage, "while reading the HEX file " + options.file);
  } catch (const std::exception& e) {
    return Refuse(options, e.what(), kExitUsage);
  }
  if (options.mode == cli::Mode::kList) {
    errno = 0;
    std::fputs(cli::ListingText(table).c_str(), stdout);
    if (options.mergedFrameWords != 0)
      std::fputs(
          cli::MergedFrameCountLine(table, options.protectBootloader, options.mergedFrameWords)
              .c_str(),
          stdout);
    return FinishStandardOutput(cli::kExitSuccess);
  }
  // A file with no word to send would end in a success message that proves nothing.
  if (!link::HasCodeToSend(table, options.protectBootloader))
    return Refuse(options, link::NothingToSendText(options.file), kExitUsage);
  if (options.mode == cli::Mode::kDryRun) {
    errno = 0;
    std::fputs(cli::DryRunText(table, options.protectBootloader, options.mergedFrameWords).c_str(),
               stdout);
    return FinishStandardOutput(cli::kExitSuccess);
  }
  return Upload(options, table);
}

}  // namespace

// Nothing may end the program unannounced: whatever escapes is reported, and the worker (if
// any) has been stopped and joined by its owner on the way out.
int main(int argc, char** argv) {
  KeepStandardStreamsOpen();
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picupload-cli: %s\n", EscapeControls(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "picupload-cli: unexpected failure\n");
  }
  return kExitFailed;
}
