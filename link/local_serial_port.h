#pragma once
// The serial device of this machine, opened by each system's own part (serial_port_posix.cpp,
// serial_port_win32.cpp); OpenSerialDevice sends network names elsewhere.
#include <memory>
#include <string>

#include "link/serial_port.h"

namespace picupload::link {

// As OpenSerialDevice, for a device of this machine.
std::unique_ptr<SerialPort> OpenLocalSerialDevice(const std::string& device, bool bluetooth,
                                                  Clock& clock, int baud);

}  // namespace picupload::link
