#include "link/serial_port.h"

#include <cctype>

namespace picupload::link {

LinkTimeouts TimeoutsFor(bool bluetooth) {
  using std::chrono::milliseconds;
  return bluetooth ? LinkTimeouts{milliseconds(200), milliseconds(150)}
                   : LinkTimeouts{milliseconds(100), milliseconds(50)};
}

PortOpenError::PortOpenError(const std::string& device, std::error_code code)
    : Error("Unable to open COM PORT #" + device + " !!", code) {}

std::string WindowsDeviceName(int port) {
  const std::string name = "COM" + std::to_string(port);
  return port < 10 ? name : "\\\\.\\" + name;
}

std::string PosixDeviceName(int port, const DeviceMap& devices) {
  const auto found = devices.find(port);
  if (found != devices.end() && !found->second.empty()) return found->second;
  return "/dev/ttyS" + std::to_string(port - 1);
}

std::optional<int> ComPortNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return std::nullopt;
  int value = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    value = value * 10 + (name[i] - '0');
  }
  if (value < 1 || value > 255) return std::nullopt;
  return value;
}

std::string ComDeviceName(int port, const DeviceMap& devices) {
#ifdef _WIN32
  (void)devices;
  return WindowsDeviceName(port);
#else
  return PosixDeviceName(port, devices);
#endif
}

std::unique_ptr<SerialPort> OpenComPort(int port, bool bluetooth, const DeviceMap& devices,
                                        Clock& clock) {
  return OpenSerialDevice(ComDeviceName(port, devices), bluetooth, clock);
}

}  // namespace picupload::link
