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
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console_host.h"
#include "cli/console_text.h"
#include "cli/listing.h"
#include "common/error.h"
#include "image/file_access.h"
#include "image/hex_reader.h"
#include "link/executable_path.h"
#include "link/programming_worker.h"
#include "link/serial_port.h"
#include "link/upload_frames.h"
#include "picupload_version.h"
#ifndef _WIN32
#include "main/settings.h"
#endif

namespace {

using namespace picupload;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Every signal that cancels (Ctrl-C, SIGTERM, SIGHUP) ends with the same status, so a script
// needs one test for "cancelled".
constexpr int kExitCanceled = 130;

// Set by the signal handlers, read by the thread that runs the upload; lock-free, so the
// handlers may store to it.
std::atomic<int> g_cancelSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void OnCancelSignal(int signal) {
  g_cancelSignal.store(signal);
}

#ifdef _WIN32
void IgnoreClosedOutput() {}
void CatchCancelSignals() {
  std::signal(SIGINT, OnCancelSignal);
  std::signal(SIGTERM, OnCancelSignal);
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

// --port opens what the window opens: on POSIX, through the [Devices] section of the window's
// settings file beside the program. A settings file that cannot be read leaves the ports on
// their default devices, said once; it must not end the program.
link::DeviceMap LoadDevices([[maybe_unused]] const std::filesystem::path& folder) {
#ifdef _WIN32
  return {};
#else
  const std::filesystem::path ini = folder / "picupload.ini";
  try {
    ui::DeviceMapReport report = ui::LoadDeviceMapReport(ini);
    if (report.problem)
      std::fprintf(stderr, "picupload-cli: warning: %s\n",
                   cli::EscapeControls(*report.problem).c_str());
    return std::move(report.devices);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picupload-cli: warning: cannot read %s (%s); no port is mapped\n",
                 cli::EscapeControls(image::PathText(ini)).c_str(),
                 cli::EscapeControls(e.what()).c_str());
    return {};
  }
#endif
}

int Upload(const cli::Options& options, const image::CodeTable& table) {
  const bool protectBootloader = options.protectBootloader;
  CatchCancelSignals();
  if (!protectBootloader && image::ReachesBootloader(table) && !options.yes) {
    if (!IsTerminal(stdin)) {
      std::fprintf(stderr,
                   "picupload-cli: the code reaches the bootloader region (0x1FA0 to 0x1FFF); "
                   "confirm on a terminal or pass --yes\n");
      return kExitUsage;
    }
    if (!AskOverlap()) {
      std::fprintf(stderr, "Upload not started.\n");
      return g_cancelSignal.load() != 0 ? kExitCanceled : kExitFailed;
    }
  }
  if (g_cancelSignal.load() != 0) {
    std::fprintf(stderr, "Upload not started.\n");
    return kExitCanceled;
  }

  const std::filesystem::path exe = link::ExecutablePath();
  const std::filesystem::path logPath = options.logPath.empty()
                                            ? exe.parent_path() / "test.log"
                                            : image::PathFromUtf8(options.logPath);
  const link::DeviceMap devices =
      options.device.empty() ? LoadDevices(exe.parent_path()) : link::DeviceMap{};

  link::SystemClock clock;
  std::error_code portError;
  std::string portDevice;
  link::PortOpener opener = [&](int port, bool bluetooth) {
    portDevice = options.device.empty() ? link::ComDeviceName(port, devices) : options.device;
    try {
      return link::OpenSerialDevice(portDevice, bluetooth, clock);
    } catch (const link::PortOpenError& e) {
      portError = e.Code();
      throw;
    }
  };

  const bool terminal = IsTerminal(stderr);
  cli::ConsoleHost host(stderr,
                        options.quiet ? cli::ConsoleHost::Style::kQuiet
                                      : (terminal ? cli::ConsoleHost::Style::kTerminal
                                                  : cli::ConsoleHost::Style::kPlain),
                        cli::FrameCount(table, protectBootloader));

  auto worker = link::ProgrammingWorker::Create(
      {.protectBootloader = protectBootloader,
       .port = options.port,
       .bluetooth = options.bluetooth},
      table, &host, {host, clock, opener, logPath, image::PathFromUtf8(options.file)});
  {
#ifndef _WIN32
    const CancelSignalsBlocked blocked;
#endif
    worker->Start();
  }
  while (!host.WaitForEnd(std::chrono::milliseconds(20))) {
    if (g_cancelSignal.load() != 0) worker->RequestCancel();
  }
  worker->WaitFor();

  const std::string& error = worker->Failure();
  const std::string outcome = host.Outcome();
  if (error.empty()) {
    std::printf("%s\n", outcome.c_str());
    // A success can still carry a note, such as a port that failed to close afterwards.
    if (!worker->ErrorDetail().empty())
      std::fprintf(stderr, "%s\n", cli::EscapeControls(worker->ErrorDetail()).c_str());
    return 0;
  }
  const std::string hint = portError ? cli::PortHint(portError, portDevice) : "";
  std::fputs(cli::FailureText(outcome, worker->ErrorDetail(), hint).c_str(), stderr);
  return error == link::kCanceledMark ? kExitCanceled : kExitFailed;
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
  for (int i = 0; i < wideCount; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    utf8.push_back(std::move(arg));
  }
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
                 cli::EscapeControls(e.what()).c_str());
    return kExitUsage;
  }
  if (options.mode == cli::Mode::kHelp) {
    std::fputs(cli::kUsage, stdout);
    return 0;
  }
  if (options.mode == cli::Mode::kVersion) {
    std::printf("picupload-cli %s\n", PICUPLOAD_VERSION);
    return 0;
  }

  image::CodeTable table;
  try {
    table = image::ReadHexFile(image::PathFromUtf8(options.file), options.protectBootloader);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", cli::EscapeControls(e.what()).c_str());
    return kExitUsage;
  }
  if (options.mode == cli::Mode::kList) {
    std::fputs(cli::ListingText(table).c_str(), stdout);
    return 0;
  }
  // A file with no word to send would end in a success message that proves nothing.
  if (!link::HasCodeToSend(table, options.protectBootloader)) {
    std::fprintf(stderr, "%s\n",
                 link::NothingToSendText(cli::EscapeControls(options.file)).c_str());
    return kExitUsage;
  }
  if (options.mode == cli::Mode::kDryRun) {
    std::fputs(cli::DryRunText(table, options.protectBootloader).c_str(), stdout);
    return 0;
  }
  return Upload(options, table);
}

}  // namespace

// Nothing may end the program unannounced: whatever escapes is reported, and the worker (if
// any) has been stopped and joined by its owner on the way out.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picupload-cli: %s\n", cli::EscapeControls(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "picupload-cli: unexpected failure\n");
  }
  return kExitFailed;
}
