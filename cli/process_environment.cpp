// The process's side of picupload-cli: signals, streams, the terminal's question, the window's
// settings.
#include "cli/process_environment.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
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
#include <optional>
#include <string>

#include "cli/console_text.h"
#include "cli/log_guard.h"
#include "common/app_locations.h"
#include "common/error.h"
#include "common/executable_path.h"
#include "image/file_access.h"
#include "link/port_list.h"
#include "link/programming_worker.h"
#include "settings/settings.h"

namespace picupload::cli {

namespace {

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
  return IsExplicitYes(answer);
}

// The window's settings file, where the window keeps it (beside the program when portable);
// throws Error when the program's own path is unknown or no folder can hold it.
std::filesystem::path WindowSettingsPath() {
  return LocationsOf(ExecutablePath()).settingsFile;
}

// Whether `path` is, under any name, the settings file beside the program.
bool IsSettingsFile(const std::filesystem::path& path) {
  std::filesystem::path settings;
  try {
    settings = WindowSettingsPath();
  } catch (const Error&) {
    return false;
  }
  return SameFileName(path, settings);
}

// --port opens what the window opens, through the [Devices] section of the window's settings
// file beside the program: on POSIX every entry, on Windows those that name a port on another
// machine (the rest of the section is left to the names Windows gives). A settings file that
// cannot be read leaves the ports on their default devices, said once; it must not end the
// program.
link::DeviceMap LoadDevices() {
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
                 EscapeControls(PathText(ini)).c_str(), EscapeControls(e.what()).c_str());
    return {};
  }
}

// The port the window saved, which an upload given no port polls.
std::optional<SavedPort> LoadSavedPort() {
  try {
    return settings::LoadSavedPort(WindowSettingsPath());
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string SettingsName() {
  try {
    return EscapeControls(PathText(WindowSettingsPath()));
  } catch (const Error&) {
    return "picupload.ini";
  }
}

// The upload's view of this process: its streams, its signals, the window's settings.
}  // namespace

CommandEnvironment ProcessEnvironment() {
  return {.out = stdout,
          .err = stderr,
          .inputIsTerminal = IsTerminal(stdin),
          .errorIsTerminal = IsTerminal(stderr),
          .cancelRequested = CancelSignalled,
          .catchCancelSignals = CatchCancelSignals,
          .startWorker = StartWorker,
          .askOverlap = AskOverlap,
          .loadDevices = LoadDevices,
          .loadSavedPort = LoadSavedPort,
          .settingsName = SettingsName(),
          .isSettingsFile = IsSettingsFile,
          .started = g_started};
}

void KeepRunningOnClosedOutput() {
  IgnoreClosedOutput();
}

std::optional<LogRefusal> RefusedLog(const Options& options) {
  if (options.mode != Mode::kUpload || options.logPath.empty()) return std::nullopt;
  GuardedFiles guarded;
  guarded.hexFile = PathFromUtf8(options.file);
  DeviceMap devices;
  std::optional<SavedPort> saved;
  try {
    guarded.settingsFile = WindowSettingsPath();
    if (options.device.empty() && !options.portGiven)
      saved = settings::LoadSavedPort(*guarded.settingsFile);
    // What cannot be read maps nothing; the upload says why when it reads the mapping.
    if (options.portGiven || saved) devices = settings::LoadDeviceMap(*guarded.settingsFile);
  } catch (const Error&) {
    // No folder can hold the settings (no home, no program path): there are none to spare.
  }
  guarded.devices = BoardDevices(options, devices);
  if (saved) guarded.devices.push_back(ComDeviceName(saved->number, devices));
  return CheckUploadLogs(options.logPath, LogsWritten(options, devices), guarded);
}

}  // namespace picupload::cli
