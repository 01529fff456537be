#pragma once
// The window's behaviour, once for every toolkit: start-up from the settings, the run's steps,
// the Idle and Running states, the two buttons, the worker's notifications, the boxes and
// closing during a run. It shows everything through View and asks through Dialogs.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/app_locations.h"
#include "image/code_table.h"
#include "link/clock.h"
#include "link/port_list.h"
#include "link/programming_worker.h"
#include "link/serial_port.h"
#include "window/code_grid.h"
#include "window/view.h"

namespace picupload::window {

struct FormEnvironment {
  // Places the settings file and the upload log: beside it when portable (common/app_locations).
  std::filesystem::path executable;
  link::Clock& clock;
  // Opens port n for a run; empty: link::OpenComPort through the settings' [Devices] section.
  std::function<std::unique_ptr<link::SerialPort>(int port, bool bluetooth,
                                                  const link::DeviceMap& devices)>
      openPort = {};
  // The serial ports present; empty: link::ListSerialPorts.
  std::function<std::vector<link::PortInfo>()> listPorts = {};
};

class Form final : public FormEvents {
 public:
  Form(View& view, Dialogs& dialogs, UiThread& ui, FormEnvironment env);
  ~Form() override;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // Once the view has created its controls: the settings reach them.
  void StartUp();
  // Once the window stands on screen: a settings file found unreadable is reported, once.
  void Shown();
  void GoClicked();
  void PreviousFileClicked();
  // The port chooser: the number the chosen port opens by, and on POSIX its [Devices] entry.
  void ChoosePortClicked();
  // The spin edit shows `port` now (typed or stepped): its tooltip tells what that opens.
  void PortNumberChanged(int port);
  // The window closes: a running upload is stopped and waited for.
  void Close();

  void OnAttempts(const std::string& text) override;
  void OnStatus(const std::string& text) override;
  void OnResetUnavailable() override;
  void OnProgress(int percent) override;
  void OnOutcome(const link::Outcome& outcome) override;
  void OnEnd() override;

  bool Running() const { return running_; }
  const CodeGrid& Grid() const { return grid_; }

 private:
  // A port that did not open: the system's reason and the device, for the doctor's hint.
  struct PortFailure {
    std::error_code code;
    std::string device;
  };
  void SetPortFailure(std::optional<PortFailure> failure);
  std::optional<PortFailure> TakePortFailure();
  void StartRun(const std::filesystem::path& path);
  // The status panel's text, and its tooltip: `whole` when the panel shows a shorter text, else
  // the same.
  void ShowStatus(const std::string& text, const std::string& whole = "");
  // The line while the attempts count, for the run's port and `reset` line.
  void ShowDetectionGuide(link::ResetLine reset);
  void ShowChecksum();
  void ShowFileDate(const std::filesystem::path& path);
  void RequestCancel();
  std::vector<link::PortInfo> ListPorts() const;
  void ShowPortToolTip(int port);
  // Refuses, as the run's save does, a settings file found unreadable.
  void WriteDevicesEntry(const std::filesystem::path& settingsPath,
                         const link::DevicesEntry& entry);
  // The port the run kept for the pulse after its upload (RunAfterUpload=1): pulsed after a
  // success only, then closed. Returns what the outcome box says of it; empty when nothing.
  std::string PulseAndCloseKeptPort(bool succeeded);
  // Saves unless the settings file was found unreadable; throws when it cannot be written.
  void SaveSettingsOfRun(const std::filesystem::path& settingsPath);
  void ShowSettingsProblemOnce();
  // Runs a click handler; what escapes it is shown in the default error box.
  template <typename Handler>
  void Guarded(Handler handler);
  AppLocations Locations() const;

  View& view_;
  Dialogs& dialogs_;
  UiHost host_;
  FormEnvironment env_;

  int port_ = 1;             // COM port of the current or last run
  link::DeviceMap devices_;  // where the port numbers of the current or last run lead
  link::ResetLine reset_ = link::ResetLine::kNone;  // the reset line the run pulses, if any
  // After the run's success, pulsed once so that the new program starts; no line: none.
  ResetStrategy runAfterUpload_;
  // The port of a run that pulses after its upload: the worker gets it through a KeptPort, whose
  // close leaves it open. Set on the worker's thread before its first use there; taken on the UI
  // thread once the worker has told its outcome and uses the port no more.
  std::unique_ptr<link::SerialPort> keptPort_;
  bool keptPortFailed_ = false;
  // What the file holds above program memory, which the upload does not write: in a few words
  // for the status bar, and whole.
  struct UnwrittenNote {
    std::string inShort;
    std::string whole;
  };
  UnwrittenNote unwritten_;
  bool bluetooth_ = false;     // the link of the current or last run is Bluetooth
  bool running_ = false;       // a worker is running: both buttons then cancel it
  std::string initialFolder_;  // where the open dialog starts (UTF-8)
  image::CodeTable code_;      // the table of the current or last run
  std::unique_ptr<link::ProgrammingWorker> worker_;
  // What the previous run showed, so the labels turn red when this run differs.
  std::uint32_t previousChecksum_ = 0;
  double previousDate_ = 0;
  std::filesystem::path previousFile_;  // the file last chosen in the open dialog
  std::filesystem::path dialogFile_;    // the file last picked in the open dialog
  // Set when the settings file cannot be read as a whole: it is then never written, so what it
  // holds survives this session, and the user is told once.
  std::optional<std::string> settingsProblem_;
  bool settingsProblemShown_ = false;
  CodeGrid grid_;
  // Set on the worker's thread, read on the UI thread.
  std::mutex portFailureMutex_;
  std::optional<PortFailure> portFailure_;
};

}  // namespace picupload::window
