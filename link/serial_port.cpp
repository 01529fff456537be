#include "link/serial_port.h"

namespace picupload::link {

LinkTimeouts TimeoutsFor(bool bluetooth) {
  using std::chrono::milliseconds;
  return bluetooth ? LinkTimeouts{milliseconds(200), milliseconds(150)}
                   : LinkTimeouts{milliseconds(100), milliseconds(50)};
}

PortOpenError::PortOpenError(const std::string& device, std::error_code code)
    : Error("Unable to open COM PORT #" + device + " !!", code) {}

std::unique_ptr<SerialPort> OpenComPort(int port, bool bluetooth, const DeviceMap& devices,
                                        Clock& clock) {
  return OpenSerialDevice(ComDeviceName(port, devices), bluetooth, clock);
}

}  // namespace picupload::link
