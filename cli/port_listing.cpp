#include "cli/port_listing.h"

#include <cstdio>

#include "cli/console_text.h"
#include "cli/json_events.h"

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

std::string_view TransportToken(link::PortTransport transport) {
  switch (transport) {
    case link::PortTransport::kUsb:
      return "usb";
    case link::PortTransport::kBluetooth:
      return "bluetooth";
    case link::PortTransport::kBuiltIn:
      return "built-in";
    case link::PortTransport::kPseudo:
      return "pseudo-terminal";
    case link::PortTransport::kOther:
      break;
  }
  return "other";
}

std::string JsonTextOrNull(const std::string& text) {
  return text.empty() ? "null" : JsonString(text);
}

std::string JsonHexOrNull(const std::optional<std::uint16_t>& id) {
  if (!id) return "null";
  char digits[8];
  std::snprintf(digits, sizeof digits, "\"%04x\"", static_cast<unsigned>(*id));
  return digits;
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
    // A Windows port is its COM number already.
    if (!link::ComPortNumber(port.device)) {
      const std::string numbers = PortNumbersText(link::PortNumbersOpening(port, devices));
      if (!numbers.empty()) add("(" + numbers + ")");
    }
    text += line + "\n";
  }
  return text;
}

std::string PortListJson(const std::vector<link::PortInfo>& ports, const link::DeviceMap& devices) {
  std::string json = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const link::PortInfo& port = ports[i];
    std::string openedBy;
    for (const int number : link::PortNumbersOpening(port, devices))
      openedBy += (openedBy.empty() ? "" : ", ") + std::to_string(number);
    json += i == 0 ? "\n" : ",\n";
    json += "  {\"device\": " + JsonString(port.device) +
            ", \"by_id\": " + JsonTextOrNull(port.byIdName) +
            ", \"by_path\": " + JsonTextOrNull(port.byPathName) +
            ", \"transport\": " + JsonString(TransportToken(port.transport)) +
            ", \"vendor_id\": " + JsonHexOrNull(port.vendorId) +
            ", \"product_id\": " + JsonHexOrNull(port.productId) +
            ", \"manufacturer\": " + JsonTextOrNull(port.manufacturer) +
            ", \"product\": " + JsonTextOrNull(port.product) +
            ", \"serial_number\": " + JsonTextOrNull(port.serialNumber) +
            ", \"driver\": " + JsonTextOrNull(port.driver) +
            ", \"friendly_name\": " + JsonTextOrNull(port.friendlyName) +
            ", \"instance_id\": " + JsonTextOrNull(port.instanceId) + ", \"opened_by\": [" +
            openedBy + "]}";
  }
  json += ports.empty() ? "]\n" : "\n]\n";
  return json;
}

}  // namespace picupload::cli
