#include "cli/upload_command.h"

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/batch.h"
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
#include "common/executable_path.h"
#include "image/file_access.h"
#include "image/hex_reader.h"
#include "link/latency_timer.h"
#include "link/port_doctor.h"
#include "link/serial_port.h"
#include "link/tracing_port.h"
#include "link/upload_frames.h"

namespace picupload::cli {

int Refuse(const Options& options, const CommandEnvironment& env, const std::string& reason,
           int status, const std::string& detail) {
  std::fputs(FailureText(reason, detail, "").c_str(), env.err);
  if (options.json) {
    JsonEventWriter events(env.out);
    events.Write(RefusalEvent(reason, detail, status));
  }
  return status;
}

namespace {

// After a successful upload: the board's port again, at the baud of its own program, printing
// what that program sends until a cancel signal (the end the user chose: status 0) or a
// hang-up. With `json`, what arrives and what happens are events.
int Monitor(const std::string& device, const Options& options, const CommandEnvironment& env,
            link::Clock& clock, JsonEventHost* json) {
  auto tell = [&](const std::string& text) {
    if (json != nullptr) {
      json->Write(json->Event("note").Text("text", text));
    } else {
      std::fprintf(env.err, "picupload-cli: %s\n", EscapeControls(text).c_str());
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
    std::fprintf(env.err,
                 "Monitoring %s at %d baud: switch the board off and on to start its program; "
                 "Ctrl-C ends.\n",
                 EscapeControls(device).c_str(), options.monitorBaud);
  }
  const MonitorEnd end =
      MonitorPort(*port, device, env.cancelRequested, [&](const std::string& text) {
        if (json != nullptr) {
          json->Write(json->Event("received").Text("text", text));
        } else {
          std::fputs(text.c_str(), env.out);
          std::fflush(env.out);
        }
      });
  try {
    port->Close();
  } catch (const link::PortError&) {
    // Nothing was sent on it: a failed close changes nothing for the board.
  }
  if (end == MonitorEnd::kHungUp) tell("the line hung up; monitor ended");
  return kExitSuccess;
}

// --trace: each port operation as one line on the error stream.
std::unique_ptr<link::SerialPort> Traced(std::unique_ptr<link::SerialPort> port,
                                         const std::string& device, const CommandEnvironment& env) {
  std::FILE* err = env.err;
  return std::make_unique<link::TracingPort>(
      std::move(port), EscapeControls(device),
      [err](std::string_view line) {
        // One write per line, so that lines from the worker and the main thread never mix.
        std::string text(line);
        text += '\n';
        std::fputs(text.c_str(), err);
      },
      env.started);
}

// --port or --device more than once: the same image to every board at once.
int UploadToSeveralBoards(const Options& options, const CommandEnvironment& env,
                          const image::CodeTable& table, const std::filesystem::path& logPath,
                          const link::DeviceMap& devices) {
  BoardsRun run;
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
        return Refuse(options, env, "picupload-cli: two boards name the device " + run.devices[i],
                      kExitUsage);
  run.logPath = logPath;
  run.hexPath = PathFromUtf8(options.file);
  run.upload = UploadOptionsFor(options);
  run.display = options.json          ? BoardDisplay::kJson
                : options.quiet       ? BoardDisplay::kQuiet
                : env.errorIsTerminal ? BoardDisplay::kTerminal
                                      : BoardDisplay::kPlain;
  return ExitStatusOf(
      UploadToBoards(run, table, env.startWorker, env.cancelRequested, env.out, env.err));
}

}  // namespace

int FinishOutput(const CommandEnvironment& env, int status) {
  const bool flushed = std::fflush(env.out) == 0;
  if (flushed && !std::ferror(env.out)) return status;
  const int reason = errno;
  if (reason == EPIPE) return kExitClosedPipe;
  std::fprintf(env.err, "picupload-cli: cannot write to standard output%s%s\n",
               reason != 0 ? ": " : "",
               reason != 0 ? std::generic_category().message(reason).c_str() : "");
  return kExitFailed;
}

namespace {

// --list-ports: what is plugged in, and which port numbers open it today.
int ListPorts(const Options& options, const CommandEnvironment& env) {
  const link::DeviceMap devices = env.loadDevices ? env.loadDevices() : link::DeviceMap{};
  std::vector<link::PortInfo> ports;
  try {
    ports = link::ListSerialPorts();
  } catch (const std::exception& e) {
    std::fprintf(env.err, "picupload-cli: %s\n", EscapeControls(e.what()).c_str());
    return kExitFailed;
  }
  if (ports.empty()) std::fprintf(env.err, "picupload-cli: no serial port found\n");
  const std::string text =
      options.json ? PortListJson(ports, devices) : PortListText(ports, devices);
  errno = 0;
  std::fputs(text.c_str(), env.out);
  return FinishOutput(env, kExitSuccess);
}

}  // namespace

int RunCommand(const Options& options, const CommandEnvironment& env) {
  if (options.mode == Mode::kListPorts) return ListPorts(options, env);

  image::CodeTable table;
  try {
    table = image::ReadHexFile(PathFromUtf8(options.file), options.protectBootloader);
  } catch (const IoError& e) {
    // The system's text alone ("The specified file was not found") does not say which file.
    return Refuse(options, env, e.what(), kExitUsage, "while reading the HEX file " + options.file);
  } catch (const std::exception& e) {
    return Refuse(options, env, e.what(), kExitUsage);
  }
  if (options.mode == Mode::kList) {
    errno = 0;
    std::fputs(ListingText(table).c_str(), env.out);
    if (options.mergedFrameWords != 0)
      std::fputs(
          MergedFrameCountLine(table, options.protectBootloader, options.mergedFrameWords).c_str(),
          env.out);
    return FinishOutput(env, kExitSuccess);
  }
  // A file with no word to send would end in a success message that proves nothing.
  if (!link::HasCodeToSend(table, options.protectBootloader))
    return Refuse(options, env, link::NothingToSendText(options.file), kExitUsage);
  if (options.mode == Mode::kDryRun) {
    errno = 0;
    std::fputs(DryRunText(table, options.protectBootloader, options.mergedFrameWords).c_str(),
               env.out);
    return FinishOutput(env, kExitSuccess);
  }
  return RunUpload(options, table, env);
}

int RunUpload(const Options& options, const image::CodeTable& table,
              const CommandEnvironment& env) {
  if (env.catchCancelSignals) env.catchCancelSignals();
  if (!options.protectBootloader && image::ReachesBootloader(table) && !options.yes) {
    if (!env.inputIsTerminal) {
      return Refuse(options, env,
                    "picupload-cli: the code reaches the bootloader region (0x1FA0 to 0x1FFF); "
                    "confirm on a terminal or pass --yes",
                    kExitUsage);
    }
    if (!env.askOverlap())
      return Refuse(options, env, "Upload not started.",
                    env.cancelRequested() ? kExitCanceled : kExitFailed);
  }
  if (env.cancelRequested()) return Refuse(options, env, "Upload not started.", kExitCanceled);

  std::filesystem::path logPath;
  if (options.logPath.empty()) {
    try {
      logPath = LocationsOf(ExecutablePath()).uploadLog;
      CreateFolderFor(logPath);
    } catch (const Error& e) {
      return Refuse(
          options, env,
          std::string("picupload-cli: no folder for the upload log: ") + e.what() + "; give --log",
          kExitFailed);
    }
  } else {
    logPath = PathFromUtf8(options.logPath);
    // The settings beside the program hold the user's port mapping and the window's choices; an
    // upload log written over them would lose both.
    if (env.isSettingsFile && env.isSettingsFile(logPath))
      return Refuse(options, env,
                    "picupload-cli: --log names the settings file " + options.logPath +
                        ", which the upload log would overwrite; give another path",
                    kExitUsage);
  }
  const link::DeviceMap devices =
      options.device.empty() && env.loadDevices ? env.loadDevices() : link::DeviceMap{};
  if (!options.otherPorts.empty() || !options.otherDevices.empty())
    return UploadToSeveralBoards(options, env, table, logPath, devices);

  link::SystemClock clock;
  std::error_code portError;
  std::string portDevice;
  // Where the adapter's latency is told, once there is one: the port opens once per run.
  link::UploadObserver* noteHost = nullptr;
  const link::PortOpener opener = [&](int port, bool bluetooth) {
    portDevice = options.device.empty() ? link::ComDeviceName(port, devices) : options.device;
    const PortPatience patience{.forDevice = std::chrono::seconds(options.waitPortSeconds)};
    try {
      auto opened = OpenWhenReady(
          portDevice, [&] { return link::OpenSerialDevice(portDevice, bluetooth, clock); },
          patience, clock,
          [&env](const std::string& text) {
            std::fprintf(env.err, "picupload-cli: %s\n", text.c_str());
          },
          env.cancelRequested);
      // An adapter that holds every reply for its latency timer slows each frame down.
      if (const std::string note = link::AdapterLatencyNote(portDevice); !note.empty()) {
        if (noteHost != nullptr) {
          noteHost->Note(note);
        } else {
          std::fprintf(env.err, "picupload-cli: warning: %s\n", EscapeControls(note).c_str());
        }
      }
      if (options.trace) return Traced(std::move(opened), portDevice, env);
      return opened;
    } catch (const link::PortOpenError& e) {
      portError = e.Code();
      throw;
    }
  };
  const auto portHint = [&] {
    return portError ? link::PortDoctorText(portError, portDevice, *link::LiveSystemFacts()) : "";
  };

  const link::UploadOptions uploadOptions = UploadOptionsFor(options);
  const ConsoleHost::Style style =
      options.quiet ? ConsoleHost::Style::kQuiet
                    // Trace lines in between would break a line that is redrawn in place.
                    : (env.errorIsTerminal && !options.trace ? ConsoleHost::Style::kTerminal
                                                             : ConsoleHost::Style::kPlain);
  const std::filesystem::path hexPath = PathFromUtf8(options.file);
  if (options.repeat) {
    return ExitStatusOf(UploadBoardAfterBoard({.upload = uploadOptions,
                                               .openPort = opener,
                                               .portHint = portHint,
                                               .logPath = logPath,
                                               .hexPath = hexPath,
                                               .style = style,
                                               .json = options.json,
                                               .boardCount = options.boardCount},
                                              table, env.startWorker, env.cancelRequested, env.out,
                                              env.err));
  }
  JsonEventWriter events(env.out);
  std::unique_ptr<JsonEventHost> json;
  std::unique_ptr<ConsoleHost> console;
  if (options.json) {
    json = std::make_unique<JsonEventHost>(events, "");
    noteHost = json.get();
  } else {
    console = std::make_unique<ConsoleHost>(
        env.err, style,
        FrameCount(table, options.protectBootloader, uploadOptions.mergedFrameWords));
    noteHost = console.get();
  }
  const link::Outcome outcome = RunBoard({uploadOptions, opener, logPath, hexPath}, table,
                                         *noteHost, clock, env.startWorker, env.cancelRequested);

  int status = ExitStatusOf(outcome.result);
  if (json) {
    if (outcome.Succeeded() && options.monitorBaud != 0)
      status = Monitor(portDevice, options, env, clock, json.get());
    json->WriteEnd(outcome, portHint(), status, logPath);
    return status;
  }
  if (outcome.Succeeded()) {
    std::fprintf(env.out, "%s\n", outcome.message.c_str());
    std::fflush(env.out);
    // A success can still carry a note, such as a port that failed to close afterwards.
    if (!outcome.detail.empty())
      std::fprintf(env.err, "%s\n", EscapeControls(outcome.detail).c_str());
    if (options.monitorBaud != 0) return Monitor(portDevice, options, env, clock, nullptr);
    return status;
  }
  std::fputs(FailureText(outcome.message, outcome.detail, portHint()).c_str(), env.err);
  return status;
}

}  // namespace picupload::cli
