/*
 * Wraps a SerialPort so that every operation is reported as one timestamped text line to a sink,
 * while the wrapped port does the actual work. Each operation runs through Traced, which reports a
 * failure with the exception's message and rethrows it. On success, Report writes the event, timed
 * by the injected clock from the start point the caller gave.
 */
#include "link/tracing_port.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "image/hex_text.h"

namespace picupload::link {

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += image::kHexDigits[byte >> 4];
    text += image::kHexDigits[byte & 0xF];
  }
  return text;
}

std::string TraceLine(std::chrono::steady_clock::duration sinceStart, std::string_view device,
                      std::string_view event) {
  // A negative duration, as when `start` lies after now, is shown as zero. 1234567 µs prints as "
  // 1.234567 ".
  const long long micros = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%3lld.%06lld ", micros / 1000000, micros % 1000000);
  std::string line = stamp;
  line += device;
  line += ' ';
  line += event;
  return line;
}

TracingPort::TracingPort(std::unique_ptr<SerialPort> port, std::string device, Sink sink,
                         std::chrono::steady_clock::time_point start, Now now)
    : port_(std::move(port)),
      device_(std::move(device)),
      sink_(std::move(sink)),
      start_(start),
      now_(std::move(now)) {
  // Reporting in the constructor makes "open" the first line of the trace, stamped at construction
  // time.
  Report("open");
}

void TracingPort::Report(std::string_view event) const {
  sink_(TraceLine(now_() - start_, device_, event));
}

template <typename Operation>
auto TracingPort::Traced(std::string_view event, Operation&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::exception& e) {
    Report(std::string(event) + " failed: " + e.what());
    // The bare throw rethrows the original exception object, so callers still see the port's own
    // exception type. Exceptions not derived from std::exception pass through unreported.
    throw;
  }
}

void TracingPort::SetLine(ResetLine line, bool asserted) {
  const std::string event = std::string(line == ResetLine::kDtr   ? "DTR"
                                        : line == ResetLine::kRts ? "RTS"
                                                                  : "no line") +
                            (asserted ? " on" : " off");
  Traced(event, [&] { port_->SetLine(line, asserted); });
  Report(event);
}

void TracingPort::Flush() {
  Traced("flush", [&] { port_->Flush(); });
  Report("flush");
}

std::size_t TracingPort::DiscardInput() {
  const std::size_t discarded = Traced("discard input", [&] { return port_->DiscardInput(); });
  Report(discarded == 0 ? std::string("discard input")
                        : "discard input: " + std::to_string(discarded) + " bytes were waiting");
  return discarded;
}

void TracingPort::Write(std::span<const std::uint8_t> bytes) {
  // The event text is built before the write, so a failure report shows the bytes that were being
  // written.
  const std::string event = "> " + HexBytes(bytes);
  Traced(event, [&] { port_->Write(bytes); });
  Report(event);
}

std::size_t TracingPort::Read(std::span<std::uint8_t> buffer) {
  const std::size_t got = Traced("<", [&] { return port_->Read(buffer); });
  std::string event = "<";
  // Only the bytes actually received are shown. For example, reading 2 of 4 logs those two bytes
  // followed by "(timed out, 2 of 4)".
  if (got > 0) event += " " + HexBytes(buffer.first(got));
  // A read returns short only when the link's read timeout ran out.
  if (got < buffer.size())
    event += " (timed out, " + std::to_string(got) + " of " + std::to_string(buffer.size()) + ")";
  Report(event);
  return got;
}

void TracingPort::Close() {
  Traced("close", [&] { port_->Close(); });
  Report("close");
}

}  // namespace picupload::link
