/*
 * Picks the link's timeouts and opens a port, handing a name that IsNetworkDevice accepts to the
 * network port and any other name to this machine's serial device code.
 */
#include "link/serial_port.h"

#include "link/local_serial_port.h"
#include "link/network_port.h"

namespace picupload::link {

LinkTimeouts TimeoutsFor(bool bluetooth) {
  using std::chrono::milliseconds;
  return bluetooth ? LinkTimeouts{milliseconds(200), milliseconds(150)}
                   : LinkTimeouts{milliseconds(100), milliseconds(50)};
}

PortOpenError::PortOpenError(const std::string& device, std::error_code code)
    : Error("Unable to open COM PORT #" + device + " !!", code) {}

std::unique_ptr<SerialPort> OpenSerialDevice(const std::string& device, bool bluetooth,
                                             Clock& clock, int baud) {
  // rfc2217://HOST:PORT and socket://HOST:PORT: a port on another machine.
  if (IsNetworkDevice(device)) return OpenNetworkPort(device, bluetooth, baud);
  // Every name that is not a network device goes here, so Bluetooth and pseudo-terminals take the
  // local path.
  return OpenLocalSerialDevice(device, bluetooth, clock, baud);
}

std::unique_ptr<SerialPort> OpenComPort(int port, bool bluetooth, const DeviceMap& devices,
                                        Clock& clock) {
  // No baud is passed, so a numbered port always opens at kLinkBaud.
  return OpenSerialDevice(ComDeviceName(port, devices), bluetooth, clock);
}

}  // namespace picupload::link
