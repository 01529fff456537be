#include "cli/default_port.h"

#include <algorithm>
#include <vector>

#include "common/escape.h"

namespace picupload::cli {

namespace {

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

// Where the saved port leads, among the ports present.
enum class SavedLeadsTo { kAdapter, kBuiltIn, kNothing };

SavedLeadsTo WhereSavedPortLeads(int number, const link::DeviceMap& devices,
                                 std::span<const link::PortInfo> present) {
  const std::string device = link::ComDeviceName(number, devices);
  // A simulator's or a virtual board's pseudo-terminal, or a port on another machine, is no
  // listing's, and is the user's own choice all the same.
  if (device.find("://") != std::string::npos || link::IsPseudoTerminal(device))
    return SavedLeadsTo::kAdapter;
  for (const link::PortInfo& port : present) {
    const std::vector<int> opening = link::PortNumbersOpening(port, devices);
    if (std::find(opening.begin(), opening.end(), number) == opening.end()) continue;
    return IsAdapter(port) ? SavedLeadsTo::kAdapter : SavedLeadsTo::kBuiltIn;
  }
  return SavedLeadsTo::kNothing;
}

std::string SavedPortText(const SavedPort& saved, const link::DeviceMap& devices) {
  const std::string device =
      DeviceBeyondComName(saved.number, link::ComDeviceName(saved.number, devices));
  return "COM" + std::to_string(saved.number) +
         (device.empty() ? "" : " (" + EscapeControls(device) + ")");
}

DefaultPort OnlyAdapter(const link::PortInfo& only,
                        [[maybe_unused]] const link::DeviceMap& devices) {
  DefaultPort choice;
#ifdef _WIN32
  // Its own number, unless [Devices] gave that number to a port on another machine: then the
  // adapter is opened by its name.
  const std::vector<int> numbers = link::WindowsPortNumbersOpening(only, devices);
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

}  // namespace

bool IsAdapter(const link::PortInfo& port) {
  return port.transport == link::PortTransport::kUsb ||
         port.transport == link::PortTransport::kBluetooth;
}

DefaultPort ChooseDefaultPort(std::optional<SavedPort> savedPort, const link::DeviceMap& devices,
                              std::span<const link::PortInfo> present,
                              const std::string& settingsName) {
  std::vector<link::PortInfo> adapters;
  for (const link::PortInfo& port : present)
    if (IsAdapter(port)) adapters.push_back(port);
  const std::string savedIn = ", the port the window saved in " + EscapeControls(settingsName);
  // The window saves a port on its first run whether or not the user chose one: a saved port that
  // leads to no device, or to a built-in port, gives way to the one adapter plugged in.
  const SavedLeadsTo leadsTo =
      savedPort ? WhereSavedPortLeads(savedPort->number, devices, present) : SavedLeadsTo::kNothing;
  if (savedPort && (leadsTo == SavedLeadsTo::kAdapter || adapters.empty())) {
    DefaultPort choice;
    choice.kind = DefaultPort::Kind::kPortNumber;
    choice.port = savedPort->number;
    choice.bluetooth = savedPort->bluetooth;
    choice.text = "using " + SavedPortText(*savedPort, devices) + savedIn;
    if (choice.bluetooth) choice.text += ", over Bluetooth as the window set it";
    return choice;
  }
  const std::string notUsed =
      savedPort
          ? SavedPortText(*savedPort, devices) + savedIn + ", which " +
                (leadsTo == SavedLeadsTo::kBuiltIn ? "is a built-in serial port" : "is not present")
          : std::string();
  if (adapters.size() == 1) {
    DefaultPort choice = OnlyAdapter(adapters.front(), devices);
    if (savedPort)
      choice.text += ", instead of " + notUsed + " (--port " + std::to_string(savedPort->number) +
                     " uses it all the same)";
    return choice;
  }
  DefaultPort choice;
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
              " USB or Bluetooth serial ports are present, and no port was given" +
              (savedPort ? " but " + notUsed : std::string()) + "; " + how + ":",
          PortLines(adapters));
  return choice;
}

}  // namespace picupload::cli
