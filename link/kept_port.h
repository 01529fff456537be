#pragma once
// A port that outlives the uploads made over it: board after board keeps one line open while
// the technician swaps boards, and each board's upload gets a KeptPort, whose close leaves it
// open for the next. A decorator like TracingPort.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "link/serial_port.h"

namespace picupload::link {

// What a kept port said when it failed: its words, and the system's code behind them, which
// tells a server that closed the connection from a network that failed.
struct PortFailure {
  std::string text;
  std::error_code code;
};

// Passes every operation to a port that outlives it; closing it leaves that port open. An
// operation that fails sets `failed`, and `failure` to what the port said: the line is then
// gone for every later upload.
class KeptPort final : public SerialPort {
 public:
  KeptPort(SerialPort& port, bool& failed, PortFailure* failure = nullptr)
      : port_(port), failed_(failed), failure_(failure) {}
  PortKind Kind() const noexcept override { return port_.Kind(); }
  // A port without modem lines refuses every time; that is not a line that has gone.
  void SetLine(ResetLine line, bool asserted) override { port_.SetLine(line, asserted); }
  void Flush() override {
    Guarded([&] { port_.Flush(); });
  }
  std::size_t DiscardInput() override {
    return Guarded([&] { return port_.DiscardInput(); });
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    Guarded([&] { port_.Write(bytes); });
  }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    return Guarded([&] { return port_.Read(buffer); });
  }
  void Close() override {}

 private:
  template <typename Operation>
  auto Guarded(Operation&& operation) -> decltype(operation()) {
    try {
      return operation();
    } catch (const PortError& e) {
      failed_ = true;
      if (failure_ != nullptr) *failure_ = {e.what(), e.Code()};
      throw;
    }
  }

  SerialPort& port_;
  bool& failed_;
  PortFailure* failure_;
};

}  // namespace picupload::link
