// picupload-cli: the window's upload for scripts and terminals.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#else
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
#include "cli/listing.h"
#include "image/error.h"
#include "image/file_access.h"
#include "image/hex_reader.h"
#include "link/executable_path.h"
#include "link/programming_worker.h"
#include "link/serial_port.h"
#include "picupload_version.h"
#ifndef _WIN32
#include "main/settings.h"
#endif

namespace {

using namespace picupload;

std::atomic<bool> g_interrupted{false};
extern "C" void OnInterrupt(int) {
  g_interrupted.store(true);
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

std::string PortHint(int osError, const std::string& device) {
  switch (osError) {
    case EACCES:
    case EPERM:
      return "hint: permission denied on " + device + "; join the group that owns it (see ls -l " +
             device + ", often dialout: sudo usermod -aG dialout $USER) and log in again";
    case EBUSY:
      return "hint: " + device +
             " is in use by another program (a terminal program, or ModemManager probing it)";
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "hint: no such device " + device +
             "; check the adapter is plugged in, or map the port under [Devices] in "
             "picupload.ini (COM3=/dev/ttyUSB0)";
    case ENOTTY:
      return "hint: " + device + " is not a serial port";
    default:
      return "";
  }
}

// Yes unless the user types n or no; the end of input answers no.
bool AskOverlap() {
  std::fprintf(stderr, "%s [Y/n] ", link::kOverlapQuestion);
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !(answer == "n" || answer == "N" || answer == "no" || answer == "No" || answer == "NO");
}

int Upload(const cli::Options& options, const image::TTCodeStruc& table) {
  const bool keepBootloader = !options.eraseBootloader;
  if (!keepBootloader && image::ReachesBootloader(table) && !options.yes) {
    if (!IsTerminal(stdin)) {
      std::fprintf(stderr,
                   "picupload-cli: the code reaches the bootloader region (0x1FA0 to 0x1FFF); "
                   "confirm on a terminal or pass --yes\n");
      return kExitUsage;
    }
    if (!AskOverlap()) {
      std::fprintf(stderr, "Upload not started.\n");
      return kExitFailed;
    }
  }

  const std::filesystem::path exe = link::ExecutablePath();
  const std::filesystem::path logPath = options.logPath.empty()
                                            ? exe.parent_path() / "test.log"
                                            : image::PathFromUtf8(options.logPath);
  // --port opens what the window opens: on POSIX, through the [Devices] section of the
  // window's settings file beside the program.
  link::DeviceMap devices;
#ifndef _WIN32
  if (options.device.empty()) devices = ui::LoadDeviceMap(exe.parent_path() / "picupload.ini");
#endif

  link::SystemClock clock;
  int portError = 0;
  std::string portDevice;
  link::PortOpener opener = [&](int port, bool bluetooth) {
    portDevice = options.device.empty() ? link::ComDeviceName(port, devices) : options.device;
    try {
      return link::OpenSerialDevice(portDevice, bluetooth, clock);
    } catch (const link::PortOpenError& e) {
      portError = e.OsError();
      throw;
    }
  };

  const bool terminal = IsTerminal(stderr);
  cli::ConsoleHost host(stderr,
                        options.quiet ? cli::ConsoleHost::Style::kQuiet
                                      : (terminal ? cli::ConsoleHost::Style::kTerminal
                                                  : cli::ConsoleHost::Style::kPlain),
                        cli::FrameCount(table, keepBootloader));

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);

  auto worker = link::TComProgrammeThread::Create(keepBootloader, options.port, options.bluetooth,
                                                  table, &host, {host, clock, opener, logPath});
  worker->Start();
  while (!host.WaitForEnd(std::chrono::milliseconds(20))) {
    if (g_interrupted.load()) worker->Terminate();
  }
  worker->WaitFor();

  const std::string& error = worker->Error();
  const std::string outcome = host.Outcome();
  if (error.empty()) {
    std::printf("%s\n", outcome.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s\n", outcome.c_str());
  if (error == link::kCanceledMark) return kExitInterrupted;
  if (portError != 0) {
    const std::string hint = PortHint(portError, portDevice);
    if (!hint.empty()) std::fprintf(stderr, "%s\n", hint.c_str());
  }
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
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
    std::fprintf(stderr, "picupload-cli: %s\nTry 'picupload-cli --help'.\n", e.what());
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

  image::TTCodeStruc table;
  try {
    image::ReadHexFile(image::PathFromUtf8(options.file), !options.eraseBootloader, table);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitUsage;
  }
  if (options.mode == cli::Mode::kList) {
    std::fputs(cli::ListingText(table).c_str(), stdout);
    return 0;
  }
  if (options.mode == cli::Mode::kDryRun) {
    std::fputs(cli::DryRunText(table, !options.eraseBootloader).c_str(), stdout);
    return 0;
  }
  return Upload(options, table);
}
