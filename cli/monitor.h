#pragma once
// picupload-cli --monitor: after the upload, what the chip's new program sends once it starts.
#include <functional>
#include <string>
#include <string_view>

#include "link/serial_port.h"

namespace picupload::cli {

// The chip's bytes made fit for a terminal: "\r\n" and "\n" end a line, every other control
// character is shown as \xNN. A "\r" or a UTF-8 character cut between two reads waits for the
// rest, so that neither is shown escaped for the cut alone.
class ReceivedText {
 public:
  // What can be printed of `bytes` now, after what was held back.
  std::string Feed(std::string_view bytes);
  // What is still held back, escaped: the line ended there.
  std::string Finish();

 private:
  std::string held_;
};

enum class MonitorEnd { kStopped, kHungUp };

// Prints what arrives on `port` through `print` until `stopRequested` says so (checked at
// least every read timeout) or the device `device` is gone (the adapter was unplugged, the
// line hung up).
MonitorEnd MonitorPort(link::SerialPort& port, const std::string& device,
                       const std::function<bool()>& stopRequested,
                       const std::function<void(const std::string&)>& print);

}  // namespace picupload::cli
