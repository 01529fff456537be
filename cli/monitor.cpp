#include "cli/monitor.h"

#include <cstdint>
#include <filesystem>

#include "cli/console_text.h"

namespace picupload::cli {

namespace {

// Where the unfinished tail of `data` starts: a last "\r" that a "\n" may follow, or the lead
// byte of a UTF-8 character whose continuation bytes have not all come.
std::size_t UnfinishedTail(std::string_view data) {
  if (data.empty()) return 0;
  if (data.back() == '\r') return data.size() - 1;
  const std::size_t earliest = data.size() >= 3 ? data.size() - 3 : 0;
  for (std::size_t i = data.size(); i-- > earliest;) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return data.size() - i < length ? i : data.size();
  }
  return data.size();
}

// Whether the device has gone: a pseudo-terminal whose other side closed, or an unplugged
// adapter, has no device node any more. Windows port names are not files to look for, nor are
// ports on other machines (rfc2217://, socket://), whose end the connection tells.
bool DeviceGone(const link::SerialPort& port, [[maybe_unused]] const std::string& device) {
  if (port.Kind() == link::PortKind::kNetwork) return false;
#ifdef _WIN32
  return false;
#else
  std::error_code error;
  return !std::filesystem::exists(device, error) && !error;
#endif
}

}  // namespace

std::string ReceivedText::Feed(std::string_view bytes) {
  std::string data = held_;
  data.append(bytes);
  const std::size_t tail = UnfinishedTail(data);
  held_ = data.substr(tail);
  data.resize(tail);

  std::string text;
  std::size_t start = 0;
  for (std::size_t newline = data.find('\n'); newline != std::string::npos;
       start = newline + 1, newline = data.find('\n', start)) {
    std::size_t end = newline;
    if (end > start && data[end - 1] == '\r') --end;
    text += EscapeControls(std::string_view(data).substr(start, end - start)) + "\n";
  }
  text += EscapeControls(std::string_view(data).substr(start));
  return text;
}

std::string ReceivedText::Finish() {
  std::string text = EscapeControls(held_);
  held_.clear();
  return text;
}

MonitorEnd MonitorPort(link::SerialPort& port, const std::string& device,
                       const std::function<bool()>& stopRequested,
                       const std::function<void(const std::string&)>& print) {
  ReceivedText received;
  auto show = [&](const std::string& text) {
    if (!text.empty()) print(text);
  };
  while (!stopRequested()) {
    std::uint8_t buffer[256];
    std::size_t got = 0;
    try {
      got = port.Read(buffer);
    } catch (const link::PortError&) {
      // The port reports a line that hung up (the board's adapter unplugged) at once.
      show(received.Finish());
      return MonitorEnd::kHungUp;
    }
    if (got > 0) {
      show(received.Feed(std::string_view(reinterpret_cast<const char*>(buffer), got)));
    } else if (DeviceGone(port, device)) {
      show(received.Finish());
      return MonitorEnd::kHungUp;
    }
  }
  show(received.Finish());
  return MonitorEnd::kStopped;
}

}  // namespace picupload::cli
