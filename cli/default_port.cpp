#include "cli/default_port.h"

#include <vector>

#include "common/escape.h"

namespace picupload::cli {

namespace {

bool IsAdapter(const link::PortInfo& port) {
  return port.transport == link::PortTransport::kUsb ||
         port.transport == link::PortTransport::kBluetooth;
}

// A refusal: its first line, then each of `lines` indented under it.
void Refused(DefaultPort& choice, std::string first, const std::vector<std::string>& lines) {
  choice.refusal = std::move(first);
  choice.text = choice.refusal;
  for (const std::string& line : lines) {
    choice.text += "\n  " + line;
    choice.listed += (choice.listed.empty() ? "" : "\n") + line;
  }
}

std::vector<std::string> PortLines(std::span<const link::PortInfo> ports) {
  std::vector<std::string> lines;
  for (const link::PortInfo& port : ports)
    lines.push_back(EscapeControls(link::PortChoiceText(port)));
  return lines;
}

}  // namespace

DefaultPort ChooseDefaultPort(std::optional<SavedPort> savedPort, const link::DeviceMap& devices,
                              std::span<const link::PortInfo> present,
                              const std::string& settingsName) {
  DefaultPort choice;
  if (savedPort) {
    choice.kind = DefaultPort::Kind::kPortNumber;
    choice.port = savedPort->number;
    choice.bluetooth = savedPort->bluetooth;
    const std::string device =
        DeviceBeyondComName(savedPort->number, link::ComDeviceName(savedPort->number, devices));
    choice.text = "using COM" + std::to_string(savedPort->number) +
                  (device.empty() ? "" : " (" + EscapeControls(device) + ")") +
                  ", the port the window saved in " + EscapeControls(settingsName);
    if (choice.bluetooth) choice.text += ", over Bluetooth as the window set it";
    return choice;
  }
  std::vector<link::PortInfo> adapters;
  for (const link::PortInfo& port : present)
    if (IsAdapter(port)) adapters.push_back(port);
  if (adapters.size() == 1) {
    const link::PortInfo& only = adapters.front();
    const std::vector<int> numbers = link::WindowsPortNumbersOpening(only);
#ifdef _WIN32
    if (!numbers.empty()) {
      choice.kind = DefaultPort::Kind::kPortNumber;
      choice.port = numbers.front();
    }
#endif
    if (choice.kind != DefaultPort::Kind::kPortNumber) {
      choice.kind = DefaultPort::Kind::kDevice;
      choice.device = only.device;
    }
    choice.bluetooth = only.transport == link::PortTransport::kBluetooth;
    choice.text = "using " + EscapeControls(link::PortChoiceText(only)) +
                  ", the only USB or Bluetooth serial port present";
    if (choice.bluetooth) choice.text += ", timed for Bluetooth";
    return choice;
  }
  const std::string how =
      "give --port N or --device PATH, or choose the port in the window, which "
      "saves it in " +
      EscapeControls(settingsName);
  if (adapters.empty()) {
    std::vector<std::string> lines;
    if (!present.empty()) {
      lines = PortLines(present);
      lines.insert(lines.begin(), "serial ports present:");
    }
    Refused(choice,
            "no USB or Bluetooth serial port is present, and no port was given; plug the "
            "adapter in and run again (--wait-port SECONDS waits for it to appear), or " +
                how,
            lines);
    return choice;
  }
  Refused(choice,
          std::to_string(adapters.size()) +
              " USB or Bluetooth serial ports are present, and no port was given; " + how + ":",
          PortLines(adapters));
  return choice;
}

}  // namespace picupload::cli
