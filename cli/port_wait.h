#pragma once
// Opening a port that is not ready yet: a board with its own USB adapter appears as a device
// only once it is plugged in, and udev gives a new device its group and mode a moment later.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "link/clock.h"
#include "link/serial_port.h"

namespace picupload::cli {

struct PortPatience {
  // How long a missing device is waited for, in all.
  std::chrono::milliseconds forDevice{0};
  // How long a device that refuses access is tried again, from its first refusal.
  std::chrono::milliseconds forPermissions{2000};
  std::chrono::milliseconds retryEvery{100};
};

using DeviceOpen = std::function<std::unique_ptr<link::SerialPort>()>;

// Calls `open` until it returns a port. A device that is missing, or a server that refuses the
// connection (nothing listens there yet), is tried again until
// `patience.forDevice` has passed, one that refuses access for `patience.forPermissions` (and no
// longer than the first); any other failure, or the last one once the time is up, is thrown as
// `open` threw it. `say` is told once what is being waited for. When `canceled` becomes true
// the wait ends with link::UploadCanceled, which the worker reports as a cancel.
std::unique_ptr<link::SerialPort> OpenWhenReady(const std::string& device, const DeviceOpen& open,
                                                const PortPatience& patience, link::Clock& clock,
                                                const std::function<void(const std::string&)>& say,
                                                const std::function<bool()>& canceled);

}  // namespace picupload::cli
