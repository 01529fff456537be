/*
 * Works out what the system's serial ports are and which port numbers reach them, for a port
 * chooser and its caption. Ports are sorted by transport and then by natural name order. Windows
 * device IDs and friendly names are parsed for USB IDs, serial numbers and COM names. The
 * `DeviceMap` entries are matched to ports, directly or through symbolic links, to list the
 * numbers that open each one. `PortChoices` and `CurrentPortText` build on these, and each picks
 * its POSIX or Windows variant at compile time; there is no shared state.
 */
#include "link/port_list.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace picupload::link {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::string UpperText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Upper(c);
  return out;
}

// Names compared with their numbers as numbers: ttyUSB2 before ttyUSB10.
bool NaturallyBefore(const std::string& a, const std::string& b) {
  // `i` walks `a` and `j` walks `b`. They drift apart when digit runs of different lengths are
  // skipped. Example: "ttyUSB2" against "ttyUSB10" reaches the runs "2" and "10"; the shorter run
  // wins, so the result is true.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t endA = i, endB = j;
      while (endA < a.size() && IsDigit(a[endA])) ++endA;
      while (endB < b.size() && IsDigit(b[endB])) ++endB;
      // Leading zeros aside, the longer run of digits is the larger number.
      std::string_view runA(a.data() + i, endA - i), runB(b.data() + j, endB - j);
      while (runA.size() > 1 && runA[0] == '0') runA.remove_prefix(1);
      while (runB.size() > 1 && runB[0] == '0') runB.remove_prefix(1);
      // Runs such as "007" and "7" both become "7", compare equal, and the walk goes on past them.
      if (runA.size() != runB.size()) return runA.size() < runB.size();
      if (runA != runB) return runA < runB;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // When one name runs out, the one with less left over comes first: "COM" is before "COM1". Equal
  // leftovers give false, which keeps the order strict.
  return a.size() - i < b.size() - j;
}

// The four hex digits after `tag` ("VID_") in an upper-cased device ID part.
std::optional<std::uint16_t> TaggedHexWord(const std::string& part, std::string_view tag) {
  const std::size_t at = part.find(tag);
  if (at == std::string::npos) return std::nullopt;
  // `at + tag.size()` never passes the end, because the tag was found. Fewer than four characters
  // after it give a shorter view, which `UsbIdFromHex` rejects.
  return UsbIdFromHex(std::string_view(part).substr(at + tag.size(), 4));
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    // Empty parts are kept, and empty text still gives one empty part. That is why callers may
    // read `parts[0]` without a check.
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// What the port is, when the system gave no product name.
std::string GenericKind(PortTransport transport) {
  switch (transport) {
    case PortTransport::kUsb:
      return "USB serial adapter";
    case PortTransport::kBluetooth:
      return "Bluetooth serial link";
    case PortTransport::kBuiltIn:
      return "built-in serial port";
    case PortTransport::kPseudo:
      return "pseudo-terminal";
    case PortTransport::kOther:
      break;
  }
  return "serial port";
}

std::string Kind(const PortInfo& port) {
  return port.product.empty() ? GenericKind(port.transport) : port.product;
}

void AddNumber(std::vector<int>& numbers, int number) {
  // Keeps each number once. A linear search suffices for the few [Devices] entries.
  if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
}

}  // namespace

void SortMostUsefulFirst(std::vector<PortInfo>& ports) {
  // The enum's order (kUsb, kBluetooth, kOther, kBuiltIn, kPseudo) sets the groups. Being stable,
  // the sort keeps the listing order for names that compare equal.
  std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    if (a.transport != b.transport) return a.transport < b.transport;
    return NaturallyBefore(a.device, b.device);
  });
}

std::string_view TransportText(PortTransport transport) {
  switch (transport) {
    case PortTransport::kUsb:
      return "USB";
    case PortTransport::kBluetooth:
      return "Bluetooth";
    case PortTransport::kBuiltIn:
      return "built-in";
    case PortTransport::kPseudo:
      return "pseudo-terminal";
    case PortTransport::kOther:
      break;
  }
  return "other";
}

std::string UsbIdText(const PortInfo& port) {
  if (!port.vendorId || !port.productId) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint16_t id : {*port.vendorId, *port.productId}) {
    if (!text.empty()) text += ':';
    // Shifts 12, 8, 4 and 0 give exactly four lower-case digits, with leading zeros kept: 0x403
    // becomes "0403", and the result is "0403:6001".
    for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(id >> shift) & 0xF];
  }
  return text;
}

std::optional<std::uint16_t> UsbIdFromHex(std::string_view text) {
  // Exactly four digits, so the value is at most 0xFFFF and the cast below cannot lose bits.
  if (text.size() != 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    const char u = Upper(c);
    unsigned digit = 0;
    if (IsDigit(u))
      digit = static_cast<unsigned>(u - '0');
    else if (u >= 'A' && u <= 'F')
      digit = static_cast<unsigned>(u - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
  }
  return static_cast<std::uint16_t>(value);
}

WindowsDeviceId ParseWindowsDeviceId(std::string_view id) {
  WindowsDeviceId parsed;
  const std::vector<std::string_view> parts = Split(id, '\\');
  // Only the enumerator and device parts are upper-cased; the instance part keeps its case for the
  // serial number.
  const std::string enumerator = UpperText(parts[0]);
  const std::string device = parts.size() > 1 ? UpperText(parts[1]) : "";
  const std::string_view instance = parts.size() > 2 ? parts[2] : std::string_view{};

  if (enumerator == "USB" || enumerator == "FTDIBUS") {
    parsed.transport = PortTransport::kUsb;
  } else if (enumerator == "BTHENUM" || enumerator == "BTHMODEM") {
    parsed.transport = PortTransport::kBluetooth;
  } else if (enumerator == "ACPI" || enumerator == "PCI") {
    parsed.transport = PortTransport::kBuiltIn;
  } else if (enumerator == "ROOT") {
    // Devices that no bus reported: a driver made them up, as virtual port drivers do.
    parsed.transport = PortTransport::kPseudo;
  }
  // Only USB IDs carry vendor, product and serial number; any other transport is returned with
  // those left empty.
  if (parsed.transport != PortTransport::kUsb) return parsed;

  parsed.vendorId = TaggedHexWord(device, "VID_");
  parsed.productId = TaggedHexWord(device, "PID_");
  if (enumerator == "FTDIBUS") {
    // FTDI's own driver: VID_0403+PID_6001+<serial><channel letter>, the letter naming the
    // channel of a multi-port chip ("A" for the only one of an FT232R).
    const std::vector<std::string_view> fields = Split(parts.size() > 1 ? parts[1] : "", '+');
    // Example: "A50285BIA" has channel 'A' and gives serial "A50285BI". The field is taken from
    // the original, not upper-cased, text, so the serial keeps its case. A last character outside
    // A to H is left on, and the length check keeps at least one character.
    if (fields.size() >= 3 && fields[2].size() > 1) {
      const char channel = Upper(fields[2].back());
      std::string_view serial = fields[2];
      if (channel >= 'A' && channel <= 'H') serial.remove_suffix(1);
      parsed.serialNumber = std::string(serial);
    }
    return parsed;
  }
  // Windows makes up an instance part with '&' in it when the device has no serial number, and
  // one interface of a composite device (MI_nn) has only that.
  if (device.find("MI_") == std::string::npos && !instance.empty() &&
      instance.find('&') == std::string_view::npos)
    parsed.serialNumber = std::string(instance);
  return parsed;
}

std::optional<std::string> ComNameInFriendlyName(std::string_view friendlyName) {
  // "USB Serial Port (COM3)": the text between the last '(' and the final ')' is "COM3". It is
  // kept only when `ComPortNumber` accepts it.
  if (friendlyName.empty() || friendlyName.back() != ')') return std::nullopt;
  const std::size_t open = friendlyName.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string name(friendlyName.substr(open + 1, friendlyName.size() - open - 2));
  if (!ComPortNumber(name)) return std::nullopt;
  return name;
}

void AddComDeviceNames(std::vector<PortInfo>& ports, const std::vector<std::string>& dosNames) {
  for (const std::string& name : dosNames) {
    const std::optional<int> number = ComPortNumber(name);
    if (!number) continue;
    // Ports added by this loop are searched too, so a COM name given twice adds one port.
    const bool known = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& port) {
      return ComPortNumber(port.device) == number;
    });
    if (known) continue;
    // The added port has only its device name, so its transport stays kOther.
    PortInfo port;
    port.device = "COM" + std::to_string(*number);
    ports.push_back(std::move(port));
  }
}

std::string FollowLinks(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path path = name;
  // As many links as the system itself follows before it gives up (ELOOP).
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code failed;
    // A name that cannot be read or is not a link ends the walk. A missing name is returned
    // unchanged.
    if (!fs::is_symlink(fs::symlink_status(path, failed)) || failed) break;
    const fs::path target = fs::read_symlink(path, failed);
    if (failed) break;
    // A relative target is resolved against the link's own folder. Example: /home/u/board pointing
    // at "ttyUSB0" gives /home/u/ttyUSB0. A link loop stops after 40 hops at wherever it got to.
    path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
  }
  return path.string();
}

bool NamesPort(const std::string& name, const PortInfo& port) {
  // Without this, an empty name would match a port whose `byIdName` or `byPathName` is empty.
  if (name.empty()) return false;
  if (name == port.device || name == port.byIdName || name == port.byPathName) return true;
  return std::find(port.links.begin(), port.links.end(), name) != port.links.end();
}

bool LeadsToPort(const std::string& name, const PortInfo& port) {
  // The name as given is tried first, so the links are read only when it matches none of the
  // port's names.
  return NamesPort(name, port) || NamesPort(FollowLinks(name), port);
}

std::vector<int> PosixPortNumbersOpening(const PortInfo& port, const DeviceMap& devices) {
  std::vector<int> numbers;
  for (const auto& [number, name] : devices) {
    if (name.empty()) continue;
    if (LeadsToPort(name, port)) AddNumber(numbers, number);
  }
  const std::string_view legacyPrefix = "/dev/ttyS";
  const std::string_view node = port.device;
  // Example: /dev/ttyS4 gives number 5. It is added only when 5 has no entry, or an empty one. The
  // limit of three digits keeps `stoi` in range, and numbers above 255 are left out.
  if (node.substr(0, legacyPrefix.size()) == legacyPrefix) {
    const std::string_view digits = node.substr(legacyPrefix.size());
    if (!digits.empty() && digits.size() <= 3 &&
        std::all_of(digits.begin(), digits.end(), IsDigit)) {
      const int number = std::stoi(std::string(digits)) + 1;
      const auto mapped = devices.find(number);
      if (number <= 255 && (mapped == devices.end() || mapped->second.empty()))
        AddNumber(numbers, number);
    }
  }
  // Entries found through [Devices] and the ttyS number come from separate steps, so the list is
  // sorted to make it rise.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string WindowsMappedDevice(int port, const DeviceMap& devices) {
  // The rule ComDeviceName follows on Windows, here on every system so that it is tested.
  const auto found = devices.find(port);
  // Only a value containing "://" counts as a port on another machine. Any other entry, or no
  // entry at all, leaves the COM port itself opening.
  if (found == devices.end() || found->second.find("://") == std::string::npos) return "";
  return found->second;
}

std::vector<int> WindowsPortNumbersOpening(const PortInfo& port, const DeviceMap& devices) {
  std::vector<int> numbers;
  if (const auto number = ComPortNumber(port.device)) {
    // A number mapped to a port on another machine no longer opens the COM port of that name.
    if (WindowsMappedDevice(*number, devices).empty()) numbers.push_back(*number);
    return numbers;
  }
  // A port whose device is not a COM name is reached only by numbers mapped to exactly that device
  // name.
  for (const auto& entry : devices)
    if (WindowsMappedDevice(entry.first, devices) == port.device && !port.device.empty())
      numbers.push_back(entry.first);
  return numbers;
}

std::vector<int> PortNumbersOpening(const PortInfo& port, const DeviceMap& devices) {
#ifdef _WIN32
  return WindowsPortNumbersOpening(port, devices);
#else
  return PosixPortNumbersOpening(port, devices);
#endif
}

std::string PortChoiceText(const PortInfo& port) {
  // Without a friendly name the text is built from the details. Example: "/dev/ttyUSB0: FT232R USB
  // UART (FTDI, 0403:6001, serial A50285BI)".
  if (!port.friendlyName.empty()) return port.friendlyName;
  std::string details;
  auto add = [&](const std::string& detail) {
    if (detail.empty()) return;
    if (!details.empty()) details += ", ";
    details += detail;
  };
  add(port.manufacturer);
  add(UsbIdText(port));
  if (!port.serialNumber.empty()) add("serial " + port.serialNumber);
  std::string text = port.device + ": " + Kind(port);
  if (!details.empty()) text += " (" + details + ")";
  return text;
}

std::vector<PortChoice> PortChoices(const std::vector<PortInfo>& ports, const DeviceMap& devices) {
  std::vector<PortChoice> choices;
  choices.reserve(ports.size());
  for (const PortInfo& port : ports)
    choices.push_back({PortChoiceText(port), port, PortNumbersOpening(port, devices)});
  return choices;
}

std::string PosixCurrentPortText(int port, const DeviceMap& devices,
                                 const std::vector<PortInfo>& ports) {
  const std::string name = PosixDeviceName(port, devices);
  const std::string head = "COM" + std::to_string(port) + " \u2192 " + name;
  // The first port in `ports` whose opening numbers include `port` names the device, so the order
  // of `ports` decides ties.
  for (const PortInfo& present : ports) {
    const std::vector<int> opening = PosixPortNumbersOpening(present, devices);
    if (std::find(opening.begin(), opening.end(), port) != opening.end())
      return head + ", " + Kind(present);
  }
  // A pseudo-terminal is not in any listing, so it is recognised by stat on the mapped name
  // instead of being reported missing.
  if (IsPseudoTerminal(name)) return head + ", pseudo-terminal";
  return head + ", not present";
}

bool IsPseudoTerminal(const std::string& device) {
#ifdef _WIN32
  (void)device;
  return false;
#else
  // By the device number, through any links: Unix 98 pseudo-terminals' slaves have majors 136
  // to 143 on Linux, whatever their path.
  struct stat status {};
  // `stat` follows links. A name that is missing or not a character device gives false.
  if (::stat(device.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned int deviceMajor = major(status.st_rdev);
  return deviceMajor >= 136 && deviceMajor <= 143;
#endif
}

std::string WindowsCurrentPortText(int port, const DeviceMap& devices,
                                   const std::vector<PortInfo>& ports) {
  std::string head = "COM" + std::to_string(port) + " \u2192 ";
  // A port on another machine is named as the section maps it, as on other systems.
  const std::string mapped = WindowsMappedDevice(port, devices);
  if (!mapped.empty()) head += mapped + ", ";
  for (const PortInfo& present : ports) {
    const std::vector<int> opening = WindowsPortNumbersOpening(present, devices);
    if (std::find(opening.begin(), opening.end(), port) == opening.end()) continue;
    return head + (present.friendlyName.empty() ? Kind(present) : present.friendlyName);
  }
  return head + "not present";
}

std::string CurrentPortText(int port, const DeviceMap& devices,
                            const std::vector<PortInfo>& ports) {
#ifdef _WIN32
  return WindowsCurrentPortText(port, devices, ports);
#else
  return PosixCurrentPortText(port, devices, ports);
#endif
}

DevicesEntry DevicesEntryFor(int port, const PortInfo& chosen) {
  // The by-id name is written when there is one; an empty one falls back to the node.
  return {"COM" + std::to_string(port), chosen.byIdName.empty() ? chosen.device : chosen.byIdName};
}

}  // namespace picupload::link
