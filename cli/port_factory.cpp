/*
 * Opens a board slot's port with the wait for the device, the trace and the adapter's latency
 * note, and can keep it open across boards. Opener gives the worker a function that either opens a
 * fresh port on every call or, with keepOpen, opens once into kept_. In that case each call
 * returns a KeptPort wrapping kept_ and sharing failed_ and failure_. Close and OpenFailureHint
 * later read that same state.
 */
#include "cli/port_factory.h"

#include "cli/telling.h"
#include "link/kept_port.h"
#include "link/tracing_port.h"

namespace picupload::cli {

SlotPort::SlotPort(const PortSetup& setup, std::string device, link::Clock& clock)
    : setup_(setup), device_(std::move(device)), clock_(clock) {}

SlotPort::~SlotPort() = default;

std::unique_ptr<link::SerialPort> SlotPort::OpenDecorated(bool bluetooth) {
  try {
    // OpenWhenReady retries within setup_.patience, tells a person through say, and stops when
    // canceled returns true.
    std::unique_ptr<link::SerialPort> opened = OpenWhenReady(
        device_, [&] { return setup_.open(device_, bluetooth); }, setup_.patience, clock_,
        setup_.say, setup_.canceled);
    // The trace tells the open as soon as it happened.
    if (setup_.trace)
      opened = std::make_unique<link::TracingPort>(std::move(opened), EscapeControls(device_),
                                                   setup_.trace, setup_.traceStart);
    // An adapter that holds every reply for its latency timer slows each frame down.
    if (setup_.latencyNote) {
      const std::string note = setup_.latencyNote(device_);
      if (!note.empty() && notes_ != nullptr) notes_->Note(note);
    }
    return opened;
  } catch (const link::PortOpenError& e) {
    // The system's error code is kept before rethrowing, so OpenFailureHint can say what to check.
    openError_ = e.Code();
    throw;
  }
}

link::PortOpener SlotPort::Opener() {
  return [this](int, bool bluetooth) -> std::unique_ptr<link::SerialPort> {
    if (!setup_.keepOpen) return OpenDecorated(bluetooth);
    // Only the first call opens the port; later boards get wrappers around the same kept port.
    if (!kept_) kept_ = OpenDecorated(bluetooth);
    return std::make_unique<link::KeptPort>(*kept_, failed_, &failure_);
  };
}

std::string SlotPort::Close() {
  // Without a kept port there is nothing to close.
  if (!kept_) return "";
  try {
    kept_->Close();
  } catch (const link::PortError& e) {
    return e.what();
  }
  return "";
}

Hint SlotPort::OpenFailureHint() const {
  if (!openError_) return {};
  return PortOpenHint(openError_, device_, setup_.settingsName);
}

}  // namespace picupload::cli
