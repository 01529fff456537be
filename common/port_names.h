#pragma once
// How a port number (the window's "COM<n>") names a device: on Windows the COM name itself, on
// POSIX what the settings file's [Devices] section maps it to. No port is opened here: the
// settings file and the link share these rules.
#include <map>
#include <optional>
#include <string>

namespace picupload {

// Windows names: "COM<n>" below 10, "\\.\COM<n>" from 10.
std::string WindowsDeviceName(int port);

// POSIX: port n maps to the device named in `devices` for n, else /dev/ttyS<n-1>.
using DeviceMap = std::map<int, std::string>;
std::string PosixDeviceName(int port, const DeviceMap& devices);

// The port number of a "COM<n>" name (any case), as keys of a device mapping are written.
std::optional<int> ComPortNumber(const std::string& name);

// The device that port n opens on this platform; a [Devices] entry naming a port on another
// machine (rfc2217://, socket://) on every platform.
std::string ComDeviceName(int port, const DeviceMap& devices);

// `device`, the one port n opens, unless it is only the port's own name (Windows opens COM3 as
// COM3, COM12 as \\.\COM12): empty then, so that a text naming "COM<n>" does not name it twice.
std::string DeviceBeyondComName(int port, const std::string& device);

// The port the window saved ([COM] Port=) and whether it reaches the board over Bluetooth
// ([BlueTooth] Enabled=), which wants the longer timeouts: the command line polls it when it is
// given no port, timed as the window would time it.
struct SavedPort {
  int number = 0;
  bool bluetooth = false;
  bool operator==(const SavedPort&) const = default;
};

// The [Devices] entry that makes a port number open a chosen device (POSIX): key "COM<n>", value
// the device's name.
struct DevicesEntry {
  std::string key;
  std::string value;
  bool operator==(const DevicesEntry&) const = default;
};

}  // namespace picupload
