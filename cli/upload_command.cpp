#include "cli/upload_command.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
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
#include "cli/run_engine.h"
#include "cli/run_sinks.h"
#include "cli/telling.h"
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

int Refuse(const Options& options, const CommandEnvironment& env, const Refusal& refusal) {
  const std::string said = (refusal.programSays ? "picupload-cli: " : "") + refusal.message;
  std::fputs(FailureText(said, refusal.detail, "").c_str(), env.err);
  if (options.json) {
    JsonEventWriter events(env.out);
    events.Write(RefusalEvent(refusal.reason, refusal.message, refusal.detail, refusal.status));
  }
  return refusal.status;
}

namespace {

constexpr std::chrono::milliseconds kMonitorReconnectBound{3000};
constexpr std::chrono::milliseconds kMonitorReconnectPause{200};

// After a successful upload: the board's port again, at the baud of its own program, printing
// what that program sends until a cancel signal (the end the user chose: status 0) or a
// hang-up. With --run the reset line is pulsed once the port is open, so that the program's
// first words are not missed. With `json`, what arrives and what happens are events.
// The upload's own port, when it kept it (`kept`), serves the monitor as it is.
int Monitor(const std::string& device, const Options& options, const CommandEnvironment& env,
            link::Clock& clock, JsonEventHost* json, const PulseToStart& pulse,
            link::SerialPort* kept) {
  auto tell = [&](const std::string& text) {
    if (json != nullptr) {
      json->Write(json->Event("note").Text("text", text));
    } else {
      std::fprintf(env.err, "picupload-cli: %s\n", EscapeControls(text).c_str());
    }
  };
  // A server on another machine may still be closing the upload's connection when the monitor
  // connects again, and turns it away as busy: it is tried again for a short while.
  const bool network = link::IsNetworkDevice(device);
  const auto giveUp = clock.Now() + kMonitorReconnectBound;
  std::unique_ptr<link::SerialPort> opened;
  while (kept == nullptr && !opened) {
    try {
      opened = env.openMonitor
                   ? env.openMonitor(device, options.bluetooth, options.monitorBaud)
                   : link::OpenSerialDevice(device, options.bluetooth, clock, options.monitorBaud);
    } catch (const link::PortOpenError& e) {
      // A server that answered and refused the line's settings says the same again.
      const bool final = !network || e.Code() == link::NetworkFailure::kSettingsRefused ||
                         e.Code() == link::NetworkFailure::kFixedSpeed;
      if (final || clock.Now() >= giveUp || (env.cancelRequested && env.cancelRequested())) {
        tell(std::string("cannot monitor the board: ") + e.what() +
             (options.run ? "; the reset line was not pulsed: switch the board off and on to "
                            "start the new program"
                          : ""));
        // Why it did not open, as for the upload's own port (a server that keeps its line at
        // another speed than the monitor's, a port another program holds).
        if (e.Code() == link::NetworkFailure::kSettingsRefused &&
            options.monitorBaud != link::kLinkBaud)
          tell("the port's server did not take " + std::to_string(options.monitorBaud) +
               " baud for the monitor: its line may be fixed at another speed (the upload's " +
               std::to_string(link::kLinkBaud) + " was taken); monitor at that speed");
        else if (const Hint hint = PortOpenHint(e.Code(), device, env.settingsName); !hint.empty())
          tell(hint.plain);
        return kExitFailed;
      }
      clock.Sleep(kMonitorReconnectPause);
    }
  }
  link::SerialPort* const port = kept != nullptr ? kept : opened.get();
  // The pulse tells itself; a line that took it needs no hand on the power switch.
  const bool pulsed = pulse(*port);
  if (json != nullptr) {
    json->Write(json->Event("monitor").Number("baud", options.monitorBaud));
  } else {
    std::fprintf(env.err, "Monitoring %s at %d baud: %sCtrl-C ends.\n",
                 EscapeControls(device).c_str(), options.monitorBaud,
                 pulsed ? "" : "switch the board off and on to start its program; ");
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
    // A kept port is closed by the run that kept it.
    if (opened) opened->Close();
  } catch (const link::PortError&) {
    // Nothing was sent on it: a failed close changes nothing for the board.
  }
  if (end == MonitorEnd::kHungUp)
    tell(port->Kind() == link::PortKind::kNetwork
             ? "the connection to the port's server closed; monitor ended"
             : "the line hung up; monitor ended");
  return kExitSuccess;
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
    return Refuse(options, env,
                  {.reason = reason::kRejectedFile,
                   .message = e.what(),
                   .detail = image::BootloaderRegionRefusalHelp(e.Address())});
  } catch (const image::HexFileRefused& e) {
    return Refuse(options, env,
                  {.reason = reason::kRejectedFile, .message = e.what(), .detail = e.Detail()});
  } catch (const IoError& e) {
    // The system's text alone ("The specified file was not found") does not say which file.
    return Refuse(options, env,
                  {.reason = reason::kRejectedFile,
                   .message = e.what(),
                   .detail = "while reading the HEX file " + options.file});
  } catch (const std::exception& e) {
    return Refuse(options, env, {.reason = reason::kRejectedFile, .message = e.what()});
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
    return Refuse(
        options, env,
        {.reason = reason::kNothingToSend, .message = link::NothingToSendText(options.file)});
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

int NotStartedForCancel(const Options& options, const CommandEnvironment& env) {
  return Refuse(
      options, env,
      {.reason = reason::kCanceled, .message = "Upload not started.", .status = kExitCanceled});
}

// The serial ports present now; a system that cannot be asked gives none, said once.
std::vector<link::PortInfo> PresentPorts(const CommandEnvironment& env) {
  try {
    return env.listPorts ? env.listPorts() : link::ListSerialPorts();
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
DefaultPort ChoosePort(const Options& options, const CommandEnvironment& env, link::Clock& clock,
                       const link::DeviceMap& devices, std::optional<SavedPort> saved,
                       std::optional<std::vector<link::PortInfo>>& listed) {
  // The saved port too is judged among the ports present: one that leads nowhere, or to a
  // built-in port, gives way to the one adapter plugged in.
  std::vector<link::PortInfo>& present = listed.emplace(PresentPorts(env));
  DefaultPort choice = ChooseDefaultPort(saved, devices, present, env.settingsName);
  if (saved || choice.kind != DefaultPort::Kind::kRefused || options.waitPortSeconds == 0 ||
      std::ranges::any_of(present, IsAdapter))
    return choice;
  std::fprintf(env.err,
               "picupload-cli: waiting up to %d s for a USB or Bluetooth serial port to appear\n",
               options.waitPortSeconds);
  const auto deadline = clock.Now() + std::chrono::seconds(options.waitPortSeconds);
  while (clock.Now() < deadline && !(env.cancelRequested && env.cancelRequested())) {
    clock.Sleep(std::chrono::milliseconds(250));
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

// --port or --device more than once: the same image to every board at once, each with its own
// log. Empty, said, when two of them name one device.
std::vector<BoardSlot> SeveralBoardSlots(const Options& options, const CommandEnvironment& env,
                                         const std::filesystem::path& logPath,
                                         const link::DeviceMap& devices) {
  std::vector<BoardSlot> slots;
  const std::vector<link::PortInfo> present = PresentPorts(env);
  const auto add = [&](std::optional<int> number, const std::string& device) {
    slots.push_back({DescribePolledPort(number, device, present, "option", options), {}});
  };
  if (options.device.empty()) {
    add(options.port, link::ComDeviceName(options.port, devices));
    for (const int port : options.otherPorts) add(port, link::ComDeviceName(port, devices));
  } else {
    add(std::nullopt, options.device);
    for (const std::string& device : options.otherDevices) add(std::nullopt, device);
  }
  // Two port numbers mapped to one device would have two workers fight over one port.
  for (std::size_t i = 0; i < slots.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (slots[i].port.device == slots[j].port.device) {
        Refuse(options, env,
               {.reason = reason::kUsage,
                .message = "two boards name the device " + slots[i].port.device,
                .programSays = true});
        return {};
      }
  std::vector<std::filesystem::path> logs;
  for (BoardSlot& slot : slots) slot.log = UploadLogPathForDevice(logPath, slot.port.device, logs);
  return slots;
}

// The upload log's path, or the exit status of a refusal, said.
std::variant<std::filesystem::path, int> UploadLogPath(const Options& options,
                                                       const CommandEnvironment& env) {
  if (!options.logPath.empty()) {
    std::filesystem::path logPath = PathFromUtf8(options.logPath);
    // The settings beside the program hold the user's port mapping and the window's choices; an
    // upload log written over them would lose both.
    if (env.isSettingsFile && env.isSettingsFile(logPath))
      return Refuse(options, env,
                    {.reason = reason::kLogRefused,
                     .message = "--log names the settings file " + options.logPath +
                                ", which the upload log would overwrite; give another path",
                     .programSays = true});
    return logPath;
  }
  try {
    std::filesystem::path logPath = LocationsOf(ExecutablePath()).uploadLog;
    CreateFolderFor(logPath);
    return logPath;
  } catch (const Error& e) {
    return Refuse(
        options, env,
        {.reason = reason::kLogIo,
         .message = std::string("no folder for the upload log: ") + e.what() + "; give --log",
         .status = kExitFailed,
         .programSays = true});
  }
}

// Overwriting the bootloader needs a yes; the exit status of a refusal, said, or none.
std::optional<int> RefusedOverlap(const Options& options, const image::CodeTable& table,
                                  const CommandEnvironment& env) {
  if (!options.protectBootloader && image::ReachesBootloader(table) && !options.yes) {
    if (!env.inputIsTerminal) {
      return Refuse(options, env,
                    {.reason = reason::kNotConfirmed,
                     .message = "the code reaches the bootloader region (0x1FA0 to 0x1FFF); "
                                "confirm on a terminal or pass --yes",
                     .programSays = true});
    }
    if (!env.askOverlap()) {
      const bool canceled = env.cancelRequested();
      return Refuse(options, env,
                    {.reason = canceled ? reason::kCanceled : reason::kNotConfirmed,
                     .message = "Upload not started.",
                     .status = canceled ? kExitCanceled : kExitFailed});
    }
  }
  if (env.cancelRequested()) return NotStartedForCancel(options, env);
  return std::nullopt;
}

// One board given, saved by the window, or the only adapter present; `options` then names it.
// None, said, when none could be chosen.
std::optional<BoardSlot> OneBoardSlot(Options& options, const CommandEnvironment& env,
                                      link::Clock& clock, const std::filesystem::path& logPath,
                                      const link::DeviceMap& devices, int& status) {
  std::string chosenBy = "option";
  std::optional<std::vector<link::PortInfo>> listed;  // when the choice listed the ports
  if (options.device.empty() && !options.portGiven) {
    const std::optional<SavedPort> saved = env.loadSavedPort ? env.loadSavedPort() : std::nullopt;
    const DefaultPort choice = ChoosePort(options, env, clock, devices, saved, listed);
    if (env.cancelRequested && env.cancelRequested()) {
      status = NotStartedForCancel(options, env);
      return std::nullopt;
    }
    if (choice.kind == DefaultPort::Kind::kRefused) {
      // The text is escaped already, and its lines (the ports present) are meant as lines.
      std::fprintf(env.err, "picupload-cli: %s\n", choice.text.c_str());
      if (options.json) {
        JsonEventWriter events(env.out);
        events.Write(
            RefusalEvent(reason::kNoPortChosen, choice.refusal, choice.listed, kExitUsage));
      }
      status = kExitUsage;
      return std::nullopt;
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
  const std::string device =
      options.device.empty() ? link::ComDeviceName(options.port, devices) : options.device;
  const std::optional<int> number =
      options.device.empty() ? std::optional<int>(options.port) : std::nullopt;
  return BoardSlot{
      DescribePolledPort(number, device, listed ? *listed : PresentPorts(env), chosenBy, options),
      logPath};
}

// What every slot's port gets, from this process.
PortSetup PortSetupFor(const Options& options, const CommandEnvironment& env, link::Clock& clock,
                       const std::string& firstDevice) {
  PortSetup setup;
  setup.open = env.openDevice ? env.openDevice
                              : SystemPortOpen([&clock](const std::string& device, bool bluetooth) {
                                  return link::OpenSerialDevice(device, bluetooth, clock);
                                });
  setup.latencyNote = env.latencyNote ? env.latencyNote : [](const std::string& device) {
    return link::AdapterLatencyNote(device);
  };
  setup.patience.forDevice = std::chrono::seconds(options.waitPortSeconds);
  std::FILE* err = env.err;
  setup.say = [err](const std::string& text) {
    std::fprintf(err, "picupload-cli: %s\n", text.c_str());
  };
  if (options.trace)
    setup.trace = [err](std::string_view line) {
      // One write per line, so that lines from the worker and the main thread never mix.
      std::string text(line);
      text += '\n';
      std::fputs(text.c_str(), err);
    };
  setup.traceStart = env.started;
  setup.settingsName = env.settingsName;
  // Board after board keeps its port for the next board; --run keeps it for the pulse after the
  // upload, unless the monitor opens the port again at its own baud and pulses there. A port on
  // another machine is kept for a monitor at the upload's baud: a server may still be closing a
  // connection when the next one comes, and turn it away, in words a raw port would show as the
  // program's.
  const bool monitorOnTheUploadsConnection =
      options.monitorBaud == link::kLinkBaud && options.otherPorts.empty() &&
      options.otherDevices.empty() && link::IsNetworkDevice(firstDevice);
  setup.keepOpen =
      options.repeat || (options.run && options.monitorBaud == 0) || monitorOnTheUploadsConnection;
  setup.canceled = env.cancelRequested;
  return setup;
}

// The sink the options ask for.
std::unique_ptr<RunSink> SinkFor(const Options& options, const CommandEnvironment& env,
                                 const RunPlan& plan, std::size_t totalFrames) {
  if (options.json) return std::make_unique<JsonSink>(env.out, env.err, plan);
  if (plan.slots.size() > 1) {
    const BoardDisplay display = options.quiet         ? BoardDisplay::kQuiet
                                 : env.errorIsTerminal ? BoardDisplay::kTerminal
                                                       : BoardDisplay::kPlain;
    return std::make_unique<BoardLinesSink>(env.out, env.err, display, plan, totalFrames);
  }
  const ConsoleHost::Style style =
      options.quiet ? ConsoleHost::Style::kQuiet
                    // Trace lines in between would break a line that is redrawn in place.
                    : (env.errorIsTerminal && !options.trace ? ConsoleHost::Style::kTerminal
                                                             : ConsoleHost::Style::kPlain);
  return std::make_unique<TerminalSink>(env.out, env.err, style, totalFrames, plan.slots[0].port,
                                        options.repeat);
}

}  // namespace

int RunUpload(const Options& given, const image::CodeTable& table, const CommandEnvironment& env) {
  Options options = given;
  if (env.catchCancelSignals) env.catchCancelSignals();
  if (const std::optional<int> refused = RefusedOverlap(options, table, env)) return *refused;
  const auto log = UploadLogPath(options, env);
  if (const int* refused = std::get_if<int>(&log)) return *refused;
  const std::filesystem::path& logPath = std::get<std::filesystem::path>(log);

  link::SystemClock systemClock;
  link::Clock& clock = env.clock != nullptr ? *env.clock : systemClock;
  const link::DeviceMap devices =
      options.device.empty() && env.loadDevices ? env.loadDevices() : link::DeviceMap{};
  RunPlan plan;
  if (!options.otherPorts.empty() || !options.otherDevices.empty()) {
    plan.slots = SeveralBoardSlots(options, env, logPath, devices);
    if (plan.slots.empty()) return kExitUsage;
  } else {
    int status = kExitUsage;
    std::optional<BoardSlot> slot = OneBoardSlot(options, env, clock, logPath, devices, status);
    if (!slot) return status;
    plan.slots.push_back(std::move(*slot));
  }
  // A port number mapped to a raw TCP port is known only now: --reset is refused on it as it is
  // on --device.
  if (options.reset != link::ResetLine::kNone)
    for (const BoardSlot& slot : plan.slots)
      if (const std::string refused = ResetRefusedOn(slot.port.device); !refused.empty())
        return Refuse(options, env,
                      {.reason = reason::kUsage, .message = refused, .programSays = true});
  plan.boardAfterBoard = options.repeat;
  plan.boardCount = options.boardCount;
  plan.upload = UploadOptionsFor(options);
  plan.hexPath = PathFromUtf8(options.file);
  plan.logPath = logPath;
  if (options.run) plan.runAfterSuccess = {options.reset, options.resetInverted};

  const std::string device = plan.slots[0].port.device;
  if (options.monitorBaud != 0)
    plan.afterSuccess = [&, device](JsonEventHost* json, const PulseToStart& pulse,
                                    link::SerialPort* kept) {
      return Monitor(device, options, env, clock, json, pulse, kept);
    };
  const PortSetup ports = PortSetupFor(options, env, clock, device);
  const std::unique_ptr<RunSink> sink =
      SinkFor(options, env, plan,
              FrameCount(table, options.protectBootloader, plan.upload.mergedFrameWords));
  const RunSeams seams{.clock = clock,
                       .ports = ports,
                       .start = env.startWorker,
                       .canceled = env.cancelRequested,
                       .listPorts = [&env] { return PresentPorts(env); }};
  return RunPlanned(plan, table, *sink, seams);
}

}  // namespace picupload::cli
