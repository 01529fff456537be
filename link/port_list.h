#pragma once
// The serial ports this machine has, described as the system knows them (libudev on Linux,
// SetupAPI on Windows), and what a port chooser shows of them. Listing never opens a port:
// opening a Bluetooth port connects it, and opening any port may reset the board behind it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/serial_port.h"

namespace picupload::link {

// How the port reaches the machine, most useful for a board first.
enum class PortTransport { kUsb, kBluetooth, kOther, kBuiltIn, kPseudo };

struct PortInfo {
  std::string device;              // what opens it: /dev/ttyUSB0, COM3
  std::string byIdName;            // /dev/serial/by-id/...: the same name whatever the USB socket
  std::string byPathName;          // /dev/serial/by-path/...: the same name for the same USB socket
  std::vector<std::string> links;  // every other name the system made for it, by-id included
  PortTransport transport = PortTransport::kOther;
  std::optional<std::uint16_t> vendorId;  // USB IDs
  std::optional<std::uint16_t> productId;
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
  std::string driver;
  std::string friendlyName;  // Windows: "USB Serial Port (COM3)"
  std::string instanceId;    // Windows: "USB\VID_0403&PID_6001\A50285BI"
};

// The ports present now, most useful first. Throws Error when the system cannot be asked.
std::vector<PortInfo> ListSerialPorts();

// USB and Bluetooth before the rest, built-in ports after them; names in natural order
// (ttyUSB2 before ttyUSB10, COM2 before COM10).
void SortMostUsefulFirst(std::vector<PortInfo>& ports);

// "USB", "Bluetooth", "built-in", "pseudo-terminal", "other".
std::string_view TransportText(PortTransport transport);
// "0403:6001", in lower-case hex as lsusb writes it; empty without USB IDs.
std::string UsbIdText(const PortInfo& port);
// A USB ID from its four hex digits, as sysfs and Windows write it ("0403", "1A86").
std::optional<std::uint16_t> UsbIdFromHex(std::string_view text);

// What a Windows device ID tells of the device: "USB\VID_0403&PID_6001\A50285BI",
// "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000", "BTHENUM\{...}_LOCALMFG&0000\7&...",
// "ACPI\PNP0501\1".
struct WindowsDeviceId {
  PortTransport transport = PortTransport::kOther;
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  std::string serialNumber;  // empty when Windows made the instance part up itself
};
WindowsDeviceId ParseWindowsDeviceId(std::string_view id);

// The COM name a friendly name ends with: "USB Serial Port (COM3)" gives "COM3".
std::optional<std::string> ComNameInFriendlyName(std::string_view friendlyName);

// Adds to `ports` (those the device installer knows) a port for every COM name among the
// system's DOS device names that none of them has: virtual ports made without a device entry,
// and every port under Wine, which keeps no device entries. Other names (LPT1, NUL, C:) and
// COM names given twice are left out.
void AddComDeviceNames(std::vector<PortInfo>& ports, const std::vector<std::string>& dosNames);

// `name` with the symbolic links it leads through followed, as far as they can be read: a
// [Devices] entry the user pointed at a node through a link of their own.
std::string FollowLinks(const std::string& name);

// Whether `name` is the port's node or one of the names the system made for it.
bool NamesPort(const std::string& name, const PortInfo& port);
// The same, or the name leads to one of those through symbolic links of the user's own (or
// ones udev has not told of).
bool LeadsToPort(const std::string& name, const PortInfo& port);

// The port numbers that open `port` today, in rising order: on Windows its own COM number,
// unless [Devices] maps that number to a port on another machine, and for such a port every
// number mapped to it; on POSIX every [Devices] entry that names it (directly or through a
// symbolic link), and /dev/ttyS<n-1> for a number n that has no entry.
std::vector<int> PortNumbersOpening(const PortInfo& port, const DeviceMap& devices);
std::vector<int> PosixPortNumbersOpening(const PortInfo& port, const DeviceMap& devices);
std::vector<int> WindowsPortNumbersOpening(const PortInfo& port, const DeviceMap& devices);

// The port on another machine (rfc2217://, socket://) that Windows opens for port number `port`
// instead of COM<n>, as [Devices] maps it; empty when the number opens its COM port.
std::string WindowsMappedDevice(int port, const DeviceMap& devices);

// One row of a port chooser.
struct PortChoice {
  std::string text;           // "/dev/ttyUSB0: FT232R USB UART (FTDI, 0403:6001, ...)"
  PortInfo port;              // the port the row stands for
  std::vector<int> openedBy;  // port numbers that open it today
};
std::vector<PortChoice> PortChoices(const std::vector<PortInfo>& ports, const DeviceMap& devices);
// The row's text: on Windows the friendly name, elsewhere the node and what it is.
std::string PortChoiceText(const PortInfo& port);

// What port number `port` opens today, for the chooser's caption:
// "COM3 → /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0, FT232R USB UART",
// "COM3 → USB Serial Port (COM3)", "COM5 → rfc2217://bench-pi:3001, RFC 2217 server" (a port on
// another machine, on every system); a device that is not among `ports` says so, but for a
// pseudo-terminal (a simulator, a virtual board, a bridge), which no listing holds and which is
// there all the same: "COM9 → /tmp/board, pseudo-terminal".
std::string CurrentPortText(int port, const DeviceMap& devices, const std::vector<PortInfo>& ports);
std::string PosixCurrentPortText(int port, const DeviceMap& devices,
                                 const std::vector<PortInfo>& ports);
std::string WindowsCurrentPortText(int port, const DeviceMap& devices,
                                   const std::vector<PortInfo>& ports);

// Whether `device` is, through any links, a pseudo-terminal's device that exists now (POSIX;
// always false on Windows).
bool IsPseudoTerminal(const std::string& device);

// The [Devices] entry that makes port number `port` open `chosen` (POSIX): key "COM<n>", value
// the port's by-id name, which survives a move to another USB socket and a renumbering of
// ttyUSB nodes, else its node.
using picupload::DevicesEntry;
DevicesEntry DevicesEntryFor(int port, const PortInfo& chosen);

}  // namespace picupload::link
