#include "window/form.h"

#include <utility>

#include "common/app_locations.h"
#include "common/error.h"
#include "common/file_hint.h"
#include "common/kept_texts.h"
#include "image/file_access.h"
#include "image/hex_reader.h"
#include "image/hex_text.h"
#include "link/detection_doctor.h"
#include "link/kept_port.h"
#include "link/network_port.h"
#include "link/outcome_telling.h"
#include "link/port_doctor.h"
#include "link/upload_frames.h"
#include "settings/settings.h"
#include "window/board_options.h"
#include "window/port_choice.h"

namespace picupload::window {

std::string ErrorBoxText(const std::string& message) {
  // Compared as unsigned bytes: the last byte of a UTF-8 character beyond ASCII is above ".",
  // as that character is.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

Form::Form(View& view, Dialogs& dialogs, UiThread& ui, FormEnvironment env)
    : view_(view), dialogs_(dialogs), host_(ui), env_(std::move(env)) {
  host_.SetEvents(this);
}

Form::~Form() {
  Close();
  host_.SetEvents(nullptr);
}

template <typename Handler>
void Form::Guarded(Handler handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    dialogs_.ShowError(ErrorBoxText(e.what()));
  }
}

AppLocations Form::Locations() const {
  // Asked at each use: a settings file put beside the program makes it portable from then on.
  return LocationsOf(env_.executable);
}

void Form::StartUp() {
  running_ = false;
  previousChecksum_ = 0;
  previousDate_ = 0;
  previousFile_.clear();
  settings::SettingsReport loaded;
  try {
    loaded = settings::LoadSettingsReport(Locations().settingsFile);
  } catch (const Error& e) {
    // No folder for the settings: the window still starts, on the defaults, and says why.
    loaded.problem = e.what();
  }
  settingsProblem_ = loaded.problem;
  port_ = loaded.settings.port;
  bluetooth_ = loaded.settings.bluetooth;
  initialFolder_ = loaded.settings.initialFolder;
  view_.SetPortNumber(port_);
  ShowPortToolTip(view_.PortNumber());
  view_.SetToolTip(Control::kChoosePort, kPortChooserTitle);
  view_.SetToolTip(Control::kGo,
                   "Choose a HEX file and upload it; during an upload, cancel it. Reset or "
                   "switch on the board while the attempts count");
  view_.SetToolTip(Control::kProtectBootloader,
                   "Ticked, words at 0x1FA0 and above are never sent, so the bootloader stays; "
                   "untick only to replace the bootloader itself");
  view_.SetToolTip(Control::kBluetooth,
                   "Tick when the port is a Bluetooth serial link: its replies come later, so "
                   "the upload waits longer for each one");
  view_.SetChecked(Control::kBluetooth, bluetooth_);
  view_.SetText(Control::kStatusText, kept::kStatusDate);
  view_.SetText(Control::kSignature, kept::kStatusSignature);
}

void Form::Shown() {
  ShowSettingsProblemOnce();
}

void Form::ShowSettingsProblemOnce() {
  if (!settingsProblem_ || settingsProblemShown_) return;
  settingsProblemShown_ = true;
  dialogs_.ShowError(ErrorBoxText(*settingsProblem_));
}

void Form::SaveSettingsOfRun(const std::filesystem::path& settingsPath) {
  // A file that could not be read whole is kept as it is; the run goes on without saving.
  if (settingsProblem_) return;
  try {
    settings::SaveSettings(settingsPath, {port_, bluetooth_, initialFolder_});
  } catch (const settings::UnreadableSettings& e) {
    // It changed since start-up: from now on it is treated as if it had been found so.
    settingsProblem_ = e.what();
    ShowSettingsProblemOnce();
  }
}

void Form::OnAttempts(const std::string& text) {
  view_.SetText(Control::kAttempts, text);
}

void Form::OnStatus(const std::string& text) {
  ShowStatus(text);
}

void Form::ShowStatus(const std::string& text, const std::string& whole) {
  view_.SetText(Control::kStatusText, text);
  // The panel is narrow: a longer line is read whole in its tooltip.
  view_.SetToolTip(Control::kStatusText, whole.empty() ? text : whole);
}

void Form::OnResetUnavailable() {
  // Posted before the chip's answer, which replaces it.
  if (running_) ShowDetectionGuide(link::ResetLine::kNone);
}

void Form::OnProgress(int percent) {
  view_.SetProgress(percent);
}

void Form::OnEnd() {
  view_.SetVisible(Control::kGauge, false);
  // Not the first "GO !": the caption tells that a run has been made.
  view_.SetText(Control::kGo, "Go !");
  running_ = false;
  view_.SetEnabled(Control::kChoosePort, true);
  // The file's configuration and EEPROM words stay in view, in short; the tooltip says it whole.
  ShowStatus(unwritten_.inShort, unwritten_.whole);
  // The worker has shown its outcome and is leaving its thread.
  worker_.reset();
}

namespace {

// The status bar's line while the attempts count: what to do now, first, since the panel shows
// only its start ("Reset the board (COM3, /dev/ttyS2)"). `other`: the device beyond the port's
// own name, or empty.
std::string DetectionGuide(int port, const std::string& other, link::ResetLine reset) {
  const char* action = reset == link::ResetLine::kNone  ? "Reset the board"
                       : reset == link::ResetLine::kDtr ? "Pulsing DTR"
                                                        : "Pulsing RTS";
  return std::string(action) + " (COM" + std::to_string(port) +
         (other.empty() ? "" : ", " + other) + ")";
}

// The same line whole, for its tooltip.
std::string WholeDetectionGuide(int port, const std::string& other, link::ResetLine reset) {
  return "Polling COM" + std::to_string(port) + (other.empty() ? "" : " (" + other + ")") + ": " +
         link::WhatToDoWhilePolling(reset);
}

}  // namespace

void Form::ShowDetectionGuide(link::ResetLine reset) {
  const std::string other = DeviceBeyondComName(port_, link::ComDeviceName(port_, devices_));
  ShowStatus(DetectionGuide(port_, other, reset), WholeDetectionGuide(port_, other, reset));
}

void Form::OnOutcome(const link::Outcome& outcome) {
  const std::optional<PortFailure> failure = TakePortFailure();
  const link::OutcomeTelling told =
      link::TellOutcome(outcome, {.device = link::ComDeviceName(port_, devices_),
                                  .portError = failure ? failure->code : std::error_code(),
                                  .portErrorDevice = failure ? failure->device : std::string(),
                                  .presentPorts = [this] { return ListPorts(); }});
  std::string box = told.message;
  if (!told.detail.empty()) box += "\n" + told.detail;
  if (!told.detectionHint.empty()) box += "\n" + told.detectionHint;
  if (!told.portHint.empty()) box += "\n" + told.portHint;
  if (const std::string hint =
          UploadLogHint(outcome.osError, Locations().uploadLog, LogChoice::kFixedPlace);
      !hint.empty())
    box += "\n" + hint;
  // A note did not stop the upload, but it explains it ("No reset pulse: ..." tells why a board
  // was not reset).
  for (const std::string& note : outcome.notes) box += "\n" + note;
  // The success is true of program memory only; what the file holds beyond it is said where it
  // is read, with the outcome, not only in the status bar's tooltip.
  if (outcome.Succeeded() && !unwritten_.whole.empty()) box += "\n" + unwritten_.whole;
  // After the success text, and before the box waits for OK: the new program starts now.
  if (const std::string pulsed = PulseAndCloseKeptPort(outcome.Succeeded()); !pulsed.empty())
    box += "\n" + pulsed;
  dialogs_.ShowMessage(box);
}

std::string Form::PulseAndCloseKeptPort(bool succeeded) {
  const std::unique_ptr<link::SerialPort> port = std::move(keptPort_);
  if (!port) return "";
  std::string said;
  if (succeeded && !keptPortFailed_) {
    std::string text =
        PulseToRun(
            runAfterUpload_,
            [&](link::ResetLine line, bool asserted) { port->SetLine(line, asserted); },
            [&](std::chrono::milliseconds length) { env_.clock.Sleep(length); })
            .Text();
    // A line of the box of its own: it starts as a sentence.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
      text[0] = static_cast<char>(text[0] - 'a' + 'A');
    said = text + ".";
  }
  try {
    port->Close();
  } catch (const link::PortError& e) {
    // The chip holds what it acknowledged whatever the close says; it is told, not made the
    // outcome, as the worker tells a close that failed after its last frame.
    if (succeeded) said += (said.empty() ? "" : "\n") + std::string(e.what());
  }
  return said;
}

void Form::RequestCancel() {
  try {
    if (worker_) worker_->RequestCancel();
  } catch (...) {
  }
}

void Form::GoClicked() {
  if (running_) {
    RequestCancel();
    return;
  }
  Guarded([this] {
    const std::optional<std::filesystem::path> file = dialogs_.OpenHexFile(initialFolder_);
    if (!file) return;
    dialogFile_ = *file;
    StartRun(*file);
    previousFile_ = *file;
    view_.SetEnabled(Control::kPreviousFile, true);
  });
}

void Form::PreviousFileClicked() {
  if (running_) {
    RequestCancel();
    return;
  }
  Guarded([this] { StartRun(previousFile_); });
}

namespace {

// The folder of `file` with its trailing separator, as the open dialog is given it.
std::string FolderOf(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(file, ignored);
  if (absolute.empty()) absolute = file;
  std::string folder = PathText(absolute.parent_path());
  const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  if (folder.empty() || folder.back() != separator) folder += separator;
  return folder;
}

}  // namespace

void Form::StartRun(const std::filesystem::path& path) {
  port_ = view_.PortNumber();
  bluetooth_ = view_.Checked(Control::kBluetooth);
  const bool protectBootloader = view_.Checked(Control::kProtectBootloader);
  const AppLocations locations = Locations();
  const std::filesystem::path settingsPath = locations.settingsFile;
  // What the user wrote for the board and the bootloader, read anew for every run; a value that
  // cannot be used refuses the run before anything on screen changes.
  const BoardRun run = LoadBoardRun(
      settingsPath,
      {.protectBootloader = protectBootloader, .port = port_, .bluetooth = bluetooth_});
  const link::UploadOptions& options = run.upload;
  // Shown before the file is read, so a rejected file still names itself.
  view_.SetText(Control::kFileName, PathText(path.filename()));
  try {
    image::HexImage image = image::ReadHexImage(path, protectBootloader);
    code_ = std::move(image.code);
    unwritten_ = {.inShort = image::UnwrittenWordsShortNote(image.beyondProgramMemory),
                  .whole = image::UnwrittenWordsNote(image.beyondProgramMemory)};
  } catch (const image::BootloaderCodeRefused& e) {
    // The exact refusal first, then what it means and what to do.
    throw Error(std::string(e.what()) + "\n" + image::BootloaderRegionRefusalHelp(e.Address()));
  } catch (const image::HexFileRefused& e) {
    throw Error(std::string(e.what()) + "\n" + e.Detail());
  }
  // An upload that sends no frame would report a success that programmed nothing.
  if (!link::HasCodeToSend(code_, protectBootloader))
    throw Error(link::NothingToSendText(PathText(path)));
  grid_.Fill(code_);
  view_.ShowGrid(grid_);
  // Without the protection, code in the bootloader region goes out only when the user says
  // Yes; No ends the run with the new listing shown and nothing else changed.
  if (!protectBootloader && image::ReachesBootloader(code_) &&
      !dialogs_.Confirm(link::kOverlapQuestion))
    return;
  ShowChecksum();
  ShowFileDate(path);
  // The settings are saved before the window switches to Running, so a failed save leaves it
  // Idle with no worker. The dialog's folder is that of the file last picked in it.
  initialFolder_ = FolderOf(dialogFile_);
  CreateFolderFor(settingsPath);
  SaveSettingsOfRun(settingsPath);
  CreateFolderFor(locations.uploadLog);
  view_.SetProgress(0);
  view_.SetVisible(Control::kGauge, true);
  view_.SetText(Control::kGo, "Cancel !");
  running_ = true;
  // A choice would change the number and the file under the run that uses them.
  view_.SetEnabled(Control::kChoosePort, false);
  // The worker gets its own copy of the table; port numbers reach devices through [Devices].
  const link::DeviceMap devices = settings::LoadDeviceMap(settingsPath);
  devices_ = devices;
  reset_ = options.reset;
  runAfterUpload_ = run.runAfterUpload;
  keptPort_.reset();
  keptPortFailed_ = false;
  SetPortFailure(std::nullopt);
  link::PortOpener opener = [this, devices](int port,
                                            bool bluetooth) -> std::unique_ptr<link::SerialPort> {
    try {
      std::unique_ptr<link::SerialPort> opened =
          env_.openPort ? env_.openPort(port, bluetooth, devices)
                        : link::OpenComPort(port, bluetooth, devices, env_.clock);
      // Kept open past the upload for the pulse that starts the new program.
      if (!runAfterUpload_.Pulses()) return opened;
      keptPort_ = std::move(opened);
      return std::make_unique<link::KeptPort>(*keptPort_, keptPortFailed_);
    } catch (const link::PortOpenError& e) {
      // Kept for the outcome box, which says why the port did not open.
      SetPortFailure(PortFailure{e.Code(), link::ComDeviceName(port, devices)});
      throw;
    }
  };
  worker_ = link::ProgrammingWorker::Create(options, code_,
                                            {host_, env_.clock, opener, locations.uploadLog, path});
  // Said before the first poll; the chip's answer replaces it.
  ShowDetectionGuide(options.reset);
  worker_->Start();
}

void Form::SetPortFailure(std::optional<PortFailure> failure) {
  std::lock_guard lock(portFailureMutex_);
  portFailure_ = std::move(failure);
}

std::optional<Form::PortFailure> Form::TakePortFailure() {
  std::lock_guard lock(portFailureMutex_);
  return std::exchange(portFailure_, std::nullopt);
}

std::vector<link::PortInfo> Form::ListPorts() const {
  std::vector<link::PortInfo> ports = env_.listPorts ? env_.listPorts() : link::ListSerialPorts();
  // Ports on other machines are shown as [Devices] maps them.
  const auto network = link::MappedNetworkPorts(settings::LoadDeviceMap(Locations().settingsFile));
  ports.insert(ports.end(), network.begin(), network.end());
  return ports;
}

void Form::ShowPortToolTip(int port) {
  std::string text;
  try {
    text =
        link::CurrentPortText(port, settings::LoadDeviceMap(Locations().settingsFile), ListPorts());
  } catch (const std::exception& e) {
    // Without the list, what the number opens is unknown; why is what helps.
    text = e.what();
  }
  view_.SetToolTip(Control::kPort, text);
}

void Form::PortNumberChanged(int port) {
  ShowPortToolTip(port);
}

void Form::WriteDevicesEntry(const std::filesystem::path& settingsPath,
                             const link::DevicesEntry& entry) {
  if (settingsProblem_) throw settings::UnreadableSettings(*settingsProblem_);
  try {
    CreateFolderFor(settingsPath);
    settings::SaveDevicesEntry(settingsPath, entry);
  } catch (const settings::UnreadableSettings& e) {
    // It changed since start-up: from now on it is treated as if it had been found so.
    settingsProblem_ = e.what();
    settingsProblemShown_ = true;
    throw;
  }
}

void Form::ChoosePortClicked() {
  // The button is disabled during a run; a click that was queued before changes nothing.
  if (running_) return;
  Guarded([this] {
    const std::filesystem::path settingsPath = Locations().settingsFile;
    const int current = view_.PortNumber();
    const std::vector<link::PortInfo> ports = ListPorts();
    const link::DeviceMap devices = settings::LoadDeviceMap(settingsPath);
    const std::vector<link::PortChoice> choices = link::PortChoices(ports, devices);
    const std::string currentText = link::CurrentPortText(current, devices, ports);
    const ChooserRows shown = ChooserRowsFor(choices, current, currentText);
    std::string caption = currentText;
    if (choices.empty()) caption += std::string("\n") + kNoPortFound;
    const std::optional<std::size_t> chosen =
        dialogs_.ChoosePort(caption, shown.rows, shown.selected);
    if (!chosen || *chosen >= shown.rows.size()) return;
    // The current port's own row keeps the number as it is, whatever opens it.
    if (shown.keepsCurrent && *chosen == 0) return;
    const std::size_t index = shown.keepsCurrent ? *chosen - 1 : *chosen;
    const PortAssignment assignment =
        AssignChosenPort(choices[index], current, devices, kThisSystemsPortNaming);
    // The entry first: a failed write leaves the number as it was, still opening what it did.
    if (assignment.devicesEntry) WriteDevicesEntry(settingsPath, *assignment.devicesEntry);
    view_.SetPortNumber(assignment.port);
    ShowPortToolTip(assignment.port);
  });
}

void Form::ShowChecksum() {
  const std::uint32_t checksum = image::CodeChecksum(code_);
  view_.SetRed(Control::kChecksum, checksum != previousChecksum_);
  view_.SetText(Control::kChecksum, "0x" + image::Hex4(checksum));
  previousChecksum_ = checksum;
}

void Form::ShowFileDate(const std::filesystem::path& path) {
  const std::optional<LocalTime> date = GetFileDate(path);
  if (!date) {
    // Unreadable (the file vanished since it was read): shown as unknown, nothing compared.
    view_.SetRed(Control::kDate, false);
    view_.SetText(Control::kDate, "-");
    return;
  }
  const double value = DateTimeValue(*date);
  view_.SetRed(Control::kDate, value != previousDate_);
  view_.SetText(Control::kDate, FileDateText(*date, view_.Locale()));
  previousDate_ = value;
}

void Form::Close() {
  // Stop the upload and wait for it: nothing may outlive the window it reports to.
  host_.Abandon();
  if (worker_) {
    worker_->RequestCancel();
    worker_->WaitFor();
    worker_.reset();
  }
  // A run that never told its outcome pulses nothing.
  PulseAndCloseKeptPort(false);
  running_ = false;
}

}  // namespace picupload::window
