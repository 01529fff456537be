#pragma once
// A port that reports every operation of another one as it happens: the bytes written, the bytes
// a read brought (a read that came back short ran out of time), discards, flushes, the close,
// and any failure with the system's text. For watching the wire with `picupload-cli --trace`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "link/serial_port.h"

namespace picupload::link {

// Bytes as upper-case hex pairs separated by spaces: "31 4B".
std::string HexBytes(std::span<const std::uint8_t> bytes);

// "  0.104512 /dev/pts/3 > C1": seconds since the trace began (microseconds shown), the device,
// then what happened.
std::string TraceLine(std::chrono::steady_clock::duration sinceStart, std::string_view device,
                      std::string_view event);

class TracingPort final : public SerialPort {
 public:
  // Receives each finished line, without a line end. Called on the thread that uses the port.
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // Reports "open" at once: the port is already open when it is handed over.
  TracingPort(
      std::unique_ptr<SerialPort> port, std::string device, Sink sink,
      std::chrono::steady_clock::time_point start,
      Now now = [] { return std::chrono::steady_clock::now(); });

  PortKind Kind() const noexcept override { return port_->Kind(); }
  // Passed on, reported as "DTR on", "RTS off": a traced upload resets the board as an untraced
  // one does.
  void SetLine(ResetLine line, bool asserted) override;
  void Flush() override;
  std::size_t DiscardInput() override;
  void Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Read(std::span<std::uint8_t> buffer) override;
  void Close() override;

 private:
  void Report(std::string_view event) const;
  // Runs the operation; a failure is reported after `event` and passed on unchanged.
  template <typename Operation>
  auto Traced(std::string_view event, Operation&& operation) -> decltype(operation());

  std::unique_ptr<SerialPort> port_;
  std::string device_;
  Sink sink_;
  std::chrono::steady_clock::time_point start_;
  Now now_;
};

}  // namespace picupload::link
