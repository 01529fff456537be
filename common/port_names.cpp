/*
 * Turns COM port numbers into device names for Windows or POSIX and reads "COM<n>" keys back into
 * numbers; ComDeviceName picks the platform's rule at compile time.
 */
#include "common/port_names.h"

#include <cctype>

namespace picupload {

std::string WindowsDeviceName(int port) {
  const std::string name = "COM" + std::to_string(port);
  // Example: 3 gives "COM3", 12 gives "\\.\COM12".
  return port < 10 ? name : "\\\\.\\" + name;
}

std::string PosixDeviceName(int port, const DeviceMap& devices) {
  const auto found = devices.find(port);
  if (found != devices.end() && !found->second.empty()) return found->second;
  // An empty mapping falls through too; port 1 gives /dev/ttyS0.
  return "/dev/ttyS" + std::to_string(port - 1);
}

std::optional<int> ComPortNumber(const std::string& name) {
  // Lengths 4 to 6 allow one to three digits, so the value cannot overflow before the 1 to 255
  // check; "com07" reads as 7.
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
  // A port on another machine (rfc2217://, socket://) is mapped on Windows too.
  const auto found = devices.find(port);
  if (found != devices.end() && found->second.find("://") != std::string::npos)
    return found->second;
  return WindowsDeviceName(port);
#else
  return PosixDeviceName(port, devices);
#endif
}

std::string DeviceBeyondComName(int port, const std::string& device) {
  // Empty when the device is either Windows form of the port's name, as "COM12" or "\\.\COM12" for
  // port 12.
  return device == "COM" + std::to_string(port) || device == WindowsDeviceName(port) ? "" : device;
}

}  // namespace picupload
