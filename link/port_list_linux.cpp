// The serial ports as udev knows them: what the kernel's sysfs says of each tty and its
// parents, and the names udev's rules made (/dev/serial/by-id, /dev/serial/by-path).
#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>

#include "common/error.h"
#include "link/port_list.h"

namespace picupload::link {

namespace {

struct UdevUnref {
  void operator()(udev* context) const noexcept { udev_unref(context); }
  void operator()(udev_enumerate* enumeration) const noexcept { udev_enumerate_unref(enumeration); }
  void operator()(udev_device* device) const noexcept { udev_device_unref(device); }
};
using UniqueUdev = std::unique_ptr<udev, UdevUnref>;
using UniqueEnumeration = std::unique_ptr<udev_enumerate, UdevUnref>;
using UniqueUdevDevice = std::unique_ptr<udev_device, UdevUnref>;

std::string Text(const char* value) {
  return value == nullptr ? std::string() : std::string(value);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether a tty is a serial port worth offering: a real device behind it, or a Bluetooth link.
// Consoles, ptmx and virtual terminals have no parent device. The kernel makes ttyS0 to ttyS3
// (or more) whether or not a UART is there; those without one report port type 0 (unknown),
// and on older kernels have no driver behind them.
bool IsSerialPort(udev_device* tty, const std::string& name) {
  if (StartsWith(name, "rfcomm")) return true;
  udev_device* parent = udev_device_get_parent(tty);
  if (parent == nullptr) return false;
  if (Text(udev_device_get_sysattr_value(tty, "type")) == "0") return false;
  if (StartsWith(name, "ttyS") && udev_device_get_driver(parent) == nullptr) return false;
  return true;
}

bool HasAncestorIn(udev_device* device, std::initializer_list<std::string_view> subsystems) {
  for (udev_device* at = udev_device_get_parent(device); at != nullptr;
       at = udev_device_get_parent(at)) {
    const std::string subsystem = Text(udev_device_get_subsystem(at));
    for (const std::string_view wanted : subsystems)
      if (subsystem == wanted) return true;
  }
  return false;
}

// The driver that serves the port: the first one found going up, past the serial core's own
// port devices, whose driver ("port") says nothing.
std::string DriverOf(udev_device* tty) {
  for (udev_device* at = udev_device_get_parent(tty); at != nullptr;
       at = udev_device_get_parent(at)) {
    if (Text(udev_device_get_subsystem(at)) == "serial-base") continue;
    if (const char* driver = udev_device_get_driver(at)) return driver;
  }
  return "";
}

std::vector<std::string> LinksOf(udev_device* tty) {
  std::vector<std::string> links;
  auto add = [&](std::string link) {
    if (!link.empty() && std::find(links.begin(), links.end(), link) == links.end())
      links.push_back(std::move(link));
  };
  for (udev_list_entry* entry = udev_device_get_devlinks_list_entry(tty); entry != nullptr;
       entry = udev_list_entry_get_next(entry))
    add(Text(udev_list_entry_get_name(entry)));
  // The same list as udev's rules wrote it into the device's properties.
  std::istringstream property(Text(udev_device_get_property_value(tty, "DEVLINKS")));
  for (std::string link; property >> link;) add(link);
  std::sort(links.begin(), links.end());
  return links;
}

std::string PropertyOr(udev_device* device, const char* attribute, udev_device* tty,
                       const char* property) {
  std::string value = device ? Text(udev_device_get_sysattr_value(device, attribute)) : "";
  if (value.empty()) value = Text(udev_device_get_property_value(tty, property));
  return value;
}

PortInfo Describe(udev_device* tty, std::string node, const std::string& name) {
  PortInfo port;
  port.device = std::move(node);
  port.links = LinksOf(tty);
  for (const std::string& link : port.links) {
    if (port.byIdName.empty() && StartsWith(link, "/dev/serial/by-id/")) port.byIdName = link;
    if (port.byPathName.empty() && StartsWith(link, "/dev/serial/by-path/")) port.byPathName = link;
  }
  port.driver = DriverOf(tty);

  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (StartsWith(name, "rfcomm") || HasAncestorIn(tty, {"bluetooth"})) {
    port.transport = PortTransport::kBluetooth;
  } else if (usb != nullptr) {
    port.transport = PortTransport::kUsb;
  } else if (HasAncestorIn(tty, {"platform", "pnp", "acpi", "pci", "amba", "serial-base"})) {
    port.transport = PortTransport::kBuiltIn;
  }
  if (port.transport != PortTransport::kUsb) return port;

  port.vendorId = UsbIdFromHex(PropertyOr(usb, "idVendor", tty, "ID_VENDOR_ID"));
  port.productId = UsbIdFromHex(PropertyOr(usb, "idProduct", tty, "ID_MODEL_ID"));
  // Adapters without strings of their own (many CH340) get the USB ID database's names.
  port.manufacturer = PropertyOr(usb, "manufacturer", tty, "ID_VENDOR_FROM_DATABASE");
  port.product = PropertyOr(usb, "product", tty, "ID_MODEL_FROM_DATABASE");
  port.serialNumber = PropertyOr(usb, "serial", tty, "ID_SERIAL_SHORT");
  return port;
}

}  // namespace

std::vector<PortInfo> ListSerialPorts() {
  const UniqueUdev context(udev_new());
  if (!context) {
    const std::error_code code = LastSystemError();
    throw Error("Unable to list the serial ports: " + code.message(), code);
  }
  const UniqueEnumeration enumeration(udev_enumerate_new(context.get()));
  if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(enumeration.get()) < 0) {
    const std::error_code code = LastSystemError();
    throw Error("Unable to list the serial ports: " + code.message(), code);
  }
  std::vector<PortInfo> ports;
  for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumeration.get()); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    // A device may go between the scan and this look: it is then simply not listed.
    const UniqueUdevDevice tty(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!tty) continue;
    const std::string name = Text(udev_device_get_sysname(tty.get()));
    std::string node = Text(udev_device_get_devnode(tty.get()));
    if (node.empty() || !IsSerialPort(tty.get(), name)) continue;
    ports.push_back(Describe(tty.get(), std::move(node), name));
  }
  SortMostUsefulFirst(ports);
  return ports;
}

}  // namespace picupload::link
