#pragma once
// Every board's port as the command line opens it, the same way for one board, several boards
// at once and board after board: the wait for a new device and its permissions, the adapter's
// latency note, the trace, and for board after board the port kept open between boards.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/console_text.h"
#include "cli/port_wait.h"
#include "link/clock.h"
#include "link/kept_port.h"
#include "link/programming_worker.h"
#include "link/serial_port.h"

namespace picupload::cli {

// How a device opens on this system; tests give a scripted port instead.
using SystemPortOpen =
    std::function<std::unique_ptr<link::SerialPort>(const std::string& device, bool bluetooth)>;

// What every slot's port gets.
struct PortSetup {
  SystemPortOpen open;
  // What to say about the latency of the adapter behind a device; empty: nothing.
  std::function<std::string(const std::string& device)> latencyNote;
  PortPatience patience;
  // A line for a person while the port is waited for ("waiting up to 5 s for ...").
  std::function<void(const std::string&)> say;
  // --trace: every port operation as a line, timed from `traceStart`; empty: no trace.
  std::function<void(std::string_view)> trace;
  std::chrono::steady_clock::time_point traceStart = std::chrono::steady_clock::now();
  std::string settingsName = "picupload.ini";  // the file that maps port numbers
  bool keepOpen = false;                       // board after board: one open for every board
  std::function<bool()> canceled;
};

// One board slot's port, across the boards it serves.
class SlotPort {
 public:
  SlotPort(const PortSetup& setup, std::string device, link::Clock& clock);
  SlotPort(const SlotPort&) = delete;
  SlotPort& operator=(const SlotPort&) = delete;
  ~SlotPort();

  const std::string& Device() const { return device_; }
  // The opener a board's worker calls; what is to be known about the port goes to `notes`.
  link::PortOpener Opener();
  void NotesTo(link::UploadObserver* notes) { notes_ = notes; }

  // Board after board: the port kept open, once the first board opened it.
  link::SerialPort* Kept() { return kept_.get(); }
  // The kept port failed: no later board can be reached on it; `Failure()` says why.
  bool Failed() const { return failed_; }
  void MarkFailed(link::PortFailure why) {
    failed_ = true;
    failure_ = std::move(why);
  }
  const link::PortFailure& Failure() const { return failure_; }
  // Closes the kept port; the failure's text, or empty when it closed.
  std::string Close();

  // What to check when the port did not open; empty when it opened or the system said nothing.
  Hint OpenFailureHint() const;

 private:
  std::unique_ptr<link::SerialPort> OpenDecorated(bool bluetooth);

  const PortSetup& setup_;
  std::string device_;
  link::Clock& clock_;
  link::UploadObserver* notes_ = nullptr;
  std::error_code openError_;
  std::unique_ptr<link::SerialPort> kept_;
  bool failed_ = false;
  link::PortFailure failure_;
};

}  // namespace picupload::cli
