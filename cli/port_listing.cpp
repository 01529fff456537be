#include "cli/port_listing.h"

#include <cstdio>
#include <optional>

#include "cli/console_text.h"

namespace picupload::cli {

namespace {

std::string PortNumbersText(const std::vector<int>& numbers) {
  std::string text;
  for (const int number : numbers) {
    if (!text.empty()) text += ", ";
    text += "COM" + std::to_string(number);
  }
  return text;
}

}  // namespace

std::string PortListText(const std::vector<link::PortInfo>& ports, const link::DeviceMap& devices) {
  std::string text;
  for (const link::PortInfo& port : ports) {
    std::string line;
    auto add = [&](const std::string& field) {
      if (field.empty()) return;
      if (!line.empty()) line += "  ";
      line += EscapeControls(field);
    };
    add(port.byIdName);
    add(port.device);
    const std::string ids = link::UsbIdText(port);
    add(std::string(link::TransportText(port.transport)) + (ids.empty() ? "" : " " + ids));
    add(port.manufacturer);
    add(port.product);
    if (!port.serialNumber.empty()) add("serial " + port.serialNumber);
    add(port.friendlyName);
    if (const std::optional<int> number = link::ComPortNumber(port.device)) {
      // A Windows port is its COM number already, unless [Devices] gave that number to a port
      // on another machine: the number then opens that one, and the list must not say otherwise.
      const std::string mapped = link::WindowsMappedDevice(*number, devices);
      if (!mapped.empty())
        add("(COM" + std::to_string(*number) + " opens " + mapped + " as [Devices] maps it)");
    } else {
      const std::string numbers = PortNumbersText(link::PortNumbersOpening(port, devices));
      if (!numbers.empty()) add("(" + numbers + ")");
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace picupload::cli
