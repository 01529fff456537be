#include "cli/upload_command.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/batch.h"
#include "cli/console_host.h"
#include "cli/console_text.h"
#include "cli/default_port.h"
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
#include "link/detection_doctor.h"
#include "link/latency_timer.h"
#include "link/network_port.h"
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
  // Ports on other machines are listed as [Devices] maps them.
  const std::vector<link::PortInfo> network = link::MappedNetworkPorts(devices);
  ports.insert(ports.end(), network.begin(), network.end());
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
  std::string unwritten;
  try {
    image::HexImage image =
        image::ReadHexImage(PathFromUtf8(options.file), options.protectBootloader);
    table = std::move(image.code);
    unwritten = image::UnwrittenWordsNote(image.beyondProgramMemory);
  } catch (const image::BootloaderCodeRefused& e) {
    return Refuse(options, env, e.what(), kExitUsage,
                  image::BootloaderRegionRefusalHelp(e.Address()));
  } catch (const IoError& e) {
    // The system's text alone ("The specified file was not found") does not say which file.
    return Refuse(options, env, e.what(), kExitUsage, "while reading the HEX file " + options.file);
  } catch (const std::exception& e) {
    return Refuse(options, env, e.what(), kExitUsage);
  }
  // Standard output of the listings is read by scripts: the note goes to standard error.
  if (!unwritten.empty() && (options.mode == Mode::kList || options.mode == Mode::kDryRun))
    std::fprintf(env.err, "picupload-cli: note: %s\n", EscapeControls(unwritten).c_str());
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
  if (!unwritten.empty()) {
    if (options.json) {
      // Events of several boards, or of board after board, name their board: this one is of
      // the file, so it names none, and a script that sorts by board still finds the key.
      JsonEvent note("note");
      if (!options.otherPorts.empty() || !options.otherDevices.empty()) note.Null("device");
      if (options.repeat) note.Null("board");
      JsonEventWriter events(env.out);
      events.Write(note.Text("text", unwritten));
    } else if (!options.quiet) {
      std::fprintf(env.err, "picupload-cli: note: %s\n", EscapeControls(unwritten).c_str());
    }
  }
  return RunUpload(options, table, env);
}

namespace {

bool IsAdapter(const link::PortInfo& port) {
  return port.transport == link::PortTransport::kUsb ||
         port.transport == link::PortTransport::kBluetooth;
}

// The serial ports present now; a system that cannot be asked gives none, said once.
std::vector<link::PortInfo> PresentPorts(const CommandEnvironment& env) {
  try {
    return link::ListSerialPorts();
  } catch (const std::exception& e) {
    std::fprintf(env.err, "picupload-cli: warning: cannot list the serial ports: %s\n",
                 EscapeControls(e.what()).c_str());
    return {};
  }
}

// The port polled when the command line names none: the window's saved one, else the only
// adapter present. With --wait-port and no adapter yet, the one being plugged in is waited for.
// Nothing is opened to find out. `listed`: set to the ports the choice was made from, when it
// listed them.
DefaultPort ChoosePort(const Options& options, const CommandEnvironment& env,
                       const link::DeviceMap& devices, std::optional<SavedPort> saved,
                       std::optional<std::vector<link::PortInfo>>& listed) {
  if (saved) return ChooseDefaultPort(saved, devices, {}, env.settingsName);
  std::vector<link::PortInfo>& present = listed.emplace(PresentPorts(env));
  DefaultPort choice = ChooseDefaultPort(saved, devices, present, env.settingsName);
  if (choice.kind != DefaultPort::Kind::kRefused || options.waitPortSeconds == 0 ||
      std::ranges::any_of(present, IsAdapter))
    return choice;
  std::fprintf(env.err,
               "picupload-cli: waiting up to %d s for a USB or Bluetooth serial port to appear\n",
               options.waitPortSeconds);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.waitPortSeconds);
  while (std::chrono::steady_clock::now() < deadline &&
         !(env.cancelRequested && env.cancelRequested())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    present = PresentPorts(env);
    if (!std::ranges::any_of(present, IsAdapter)) continue;
    // Several adapters at once are as ambiguous as before the wait: the choice says so.
    return ChooseDefaultPort(std::nullopt, devices, present, env.settingsName);
  }
  return choice;
}

// What the user is to do while the attempts count, said once before the first poll.
std::string DetectionGuide(const std::string& device, const link::PortInfo* port,
                           link::ResetLine reset) {
  std::string text = "polling " + EscapeControls(device);
  if (port != nullptr && !port->product.empty()) text += " (" + EscapeControls(port->product) + ")";
  return text + ": " + link::WhatToDoWhilePolling(reset);
}

const link::PortInfo* PortNamed(const std::string& device,
                                const std::vector<link::PortInfo>& present) {
  for (const link::PortInfo& port : present)
    if (link::LeadsToPort(device, port)) return &port;
  return nullptr;
}

// The port about to be polled, as it is told before the first poll.
PolledPort DescribePolledPort(std::optional<int> number, const std::string& device,
                              const std::vector<link::PortInfo>& present, std::string chosenBy,
                              const Options& options) {
  const link::PortInfo* listed = PortNamed(device, present);
  return {.number = number,
          .device = device,
          .byIdName = listed != nullptr ? listed->byIdName : "",
          .product = listed != nullptr ? listed->product : "",
          .chosenBy = std::move(chosenBy),
          .bluetooth = options.bluetooth,
          .guide = DetectionGuide(device, listed, options.reset),
          .guideByHand = DetectionGuide(device, listed, link::ResetLine::kNone)};
}

// --port or --device more than once: the same image to every board at once.
int UploadToSeveralBoards(const Options& options, const CommandEnvironment& env,
                          const image::CodeTable& table, const std::filesystem::path& logPath,
                          const link::DeviceMap& devices) {
  BoardsRun run;
  const std::vector<link::PortInfo> present = PresentPorts(env);
  const auto add = [&](std::optional<int> number, const std::string& device) {
    run.ports.push_back(DescribePolledPort(number, device, present, "option", options));
  };
  if (options.device.empty()) {
    add(options.port, link::ComDeviceName(options.port, devices));
    for (const int port : options.otherPorts) add(port, link::ComDeviceName(port, devices));
  } else {
    add(std::nullopt, options.device);
    for (const std::string& device : options.otherDevices) add(std::nullopt, device);
  }
  // Two port numbers mapped to one device would have two workers fight over one port.
  for (std::size_t i = 0; i < run.ports.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (run.ports[i].device == run.ports[j].device)
        return Refuse(options, env,
                      "picupload-cli: two boards name the device " + run.ports[i].device,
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

int RunUpload(const Options& given, const image::CodeTable& table, const CommandEnvironment& env) {
  Options options = given;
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

  // Which port, and why: given, saved by the window, or the only adapter present.
  std::string chosenBy = "option";
  std::optional<std::vector<link::PortInfo>> listed;  // when the choice listed the ports
  if (options.device.empty() && !options.portGiven) {
    const std::optional<SavedPort> saved = env.loadSavedPort ? env.loadSavedPort() : std::nullopt;
    const DefaultPort choice = ChoosePort(options, env, devices, saved, listed);
    if (env.cancelRequested && env.cancelRequested())
      return Refuse(options, env, "Upload not started.", kExitCanceled);
    if (choice.kind == DefaultPort::Kind::kRefused) {
      // The text is escaped already, and its lines (the ports present) are meant as lines.
      std::fprintf(env.err, "picupload-cli: %s\n", choice.text.c_str());
      if (options.json) {
        const std::size_t lineEnd = std::min(choice.text.find('\n'), choice.text.size());
        JsonEventWriter events(env.out);
        events.Write(RefusalEvent("picupload-cli: " + choice.text.substr(0, lineEnd),
                                  choice.text.substr(std::min(lineEnd + 1, choice.text.size())),
                                  kExitUsage));
      }
      return kExitUsage;
    }
    if (choice.kind == DefaultPort::Kind::kPortNumber) {
      options.port = choice.port;
    } else {
      options.device = choice.device;
    }
    // A Bluetooth link timed as a wired one takes its late answers for silence and its polls for
    // frame data: the choice brings its timing along, as the window's setting or the link's kind.
    options.bluetooth = options.bluetooth || choice.bluetooth;
    chosenBy = saved ? "settings" : "only adapter";
    if (!options.json && !options.quiet)
      std::fprintf(env.err, "picupload-cli: %s\n", choice.text.c_str());
  }
  const std::string pollDevice =
      options.device.empty() ? link::ComDeviceName(options.port, devices) : options.device;
  const PolledPort polled =
      DescribePolledPort(options.device.empty() ? std::optional<int>(options.port) : std::nullopt,
                         pollDevice, listed ? *listed : PresentPorts(env), chosenBy, options);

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
    if (!portError) return std::string();
    std::string hint = link::PortDoctorText(portError, portDevice, *link::LiveSystemFacts());
    // Which file maps the numbers, and the other ways to name the board's port.
    if (link::PortTroubleOf(portError) == link::PortTrouble::kMissing && !hint.empty())
      hint += "\n  port numbers are mapped in " + env.settingsName +
              "; picupload-cli --list-ports lists the ports present, --device PATH opens one by "
              "its name";
    return hint;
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
                                               .port = polled,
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
    json->WritePort(polled);
  } else {
    console = std::make_unique<ConsoleHost>(
        env.err, style,
        FrameCount(table, options.protectBootloader, uploadOptions.mergedFrameWords));
    console->SetDetectionGuide("picupload-cli: " + polled.guide,
                               "picupload-cli: " + polled.guideByHand);
    noteHost = console.get();
  }
  const link::Outcome outcome = RunBoard({uploadOptions, opener, logPath, hexPath}, table,
                                         *noteHost, clock, env.startWorker, env.cancelRequested);

  int status = ExitStatusOf(outcome.result);
  std::string hint = portHint();
  link::Outcome told = outcome;
  if (outcome.NeverAnswered()) {
    const link::DetectionDiagnosis diagnosis = link::DiagnoseDetectionOn(
        outcome.detection, portDevice.empty() ? pollDevice : portDevice, PresentPorts(env));
    if (told.detail.empty()) told.detail = diagnosis.detail;
    hint = json ? diagnosis.hint : "hint: " + diagnosis.hint;
  }
  if (json) {
    if (outcome.Succeeded() && options.monitorBaud != 0)
      status = Monitor(portDevice, options, env, clock, json.get());
    json->WriteEnd(told, hint, status, logPath);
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
  std::fputs(FailureText(told.message, told.detail, hint).c_str(), env.err);
  return status;
}

}  // namespace picupload::cli
