#include "link/port_doctor.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "common/escape.h"
#include "link/network_port.h"

namespace picupload::link {

PortTrouble PortTroubleOf(std::error_code code) {
#ifdef _WIN32
  // On Windows a system-category code never reaches the std::errc tests below: any value this
  // switch does not list comes back as kNone.
  if (code.category() == std::system_category()) {
    switch (code.value()) {
      case ERROR_ACCESS_DENIED:  // what Windows says of a COM port another program holds
      case ERROR_SHARING_VIOLATION:
        return PortTrouble::kBusy;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return PortTrouble::kMissing;
      case ERROR_INVALID_FUNCTION:
      case ERROR_INVALID_PARAMETER:
      case ERROR_NOT_SUPPORTED:
        return PortTrouble::kNotSerial;
      default:
        return PortTrouble::kNone;
    }
  }
#endif
  // Comparing with std::errc goes through the category's equivalence, so both a generic errno code
  // and a matching system code land here; for example EACCES gives kPermission.
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
    return PortTrouble::kPermission;
  if (code == std::errc::device_or_resource_busy) return PortTrouble::kBusy;
  if (code == std::errc::no_such_file_or_directory || code == std::errc::no_such_device ||
      code == std::errc::no_such_device_or_address)
    return PortTrouble::kMissing;
  if (code == std::errc::inappropriate_io_control_operation) return PortTrouble::kNotSerial;
  if (code == std::errc::is_a_directory) return PortTrouble::kFolder;
  if (code == std::errc::too_many_symbolic_link_levels) return PortTrouble::kLinkLoop;
  if (code == std::errc::filename_too_long) return PortTrouble::kNameTooLong;
  return PortTrouble::kNone;
}

namespace {

// The process's own terminal: a script or service started without one gets "no such device or
// address" from it, which has nothing to do with an adapter.
bool IsControllingTerminalName(const std::string& device) {
  // Only this exact name counts: /dev/tty0 or /dev/ttyUSB0 are ordinary devices and get the
  // adapter advice.
  return device == "/dev/tty";
}

}  // namespace

namespace {

// Why a port on another machine did not open. The device is rfc2217://HOST:PORT or
// socket://HOST:PORT.
std::string NetworkHint(std::error_code code, const std::string& device) {
  const std::optional<NetworkDevice> parsed = ParseNetworkDevice(device);
  // The name is parsed before anything else, so a well-formed name failing with kBadAddress and a
  // name that does not parse both get the same advice about the form.
  if (code == NetworkFailure::kBadAddress || !parsed)
    return "hint: write a port on another machine as rfc2217://HOST:PORT or socket://HOST:PORT, "
           "an IPv6 address in brackets (rfc2217://[::1]:3001)";
  const std::string host = EscapeControls(parsed->host);
  // The parsed host keeps no brackets, so they are put back for a host with a colon: host "::1"
  // and port 3001 become "[::1]:3001", while the bare `host` is used where only the machine is
  // named.
  const std::string where =
      (parsed->host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
      std::to_string(parsed->port);
  // Used only by the kProtocol text, to name the kind of server that was expected.
  const bool rfc2217 = parsed->kind == NetworkDevice::Kind::kRfc2217;
  if (code == std::errc::connection_refused)
    return "hint: connection refused: nothing listens on " + where +
           "; check that the server (ser2net) runs there and serves that TCP port";
  if (code == NetworkFailure::kUnknownHost)
    return "hint: unknown host " + host +
           ": the name does not resolve; check its spelling, or give the machine's address";
  if (code == std::errc::host_unreachable || code == std::errc::network_unreachable)
    return "hint: no route to " + host +
           ": check that the machine is on and on this network, or reach it through an SSH "
           "tunnel (ssh -L)";
  if (code == std::errc::timed_out)
    return "hint: no answer from " + where +
           " in time: the machine may be off, or a firewall drops the connection";
  if (code == NetworkFailure::kServerClosed || code == std::errc::connection_reset ||
      code == std::errc::broken_pipe)
    return "hint: the server at " + where +
           " closed the connection: another client may hold that port (ser2net serves one at a "
           "time), or the server could not open its serial device";
  if (code == NetworkFailure::kNotRfc2217)
    return "hint: the server at " + where +
           " does not speak RFC 2217 (it did not agree to COM-PORT-OPTION); for a raw TCP port "
           "set to 115200 8N1 use socket://" +
           where;
  if (code == NetworkFailure::kNegotiationStalled)
    return "hint: the server at " + where +
           " did not finish the telnet negotiation in time; check that it is an RFC 2217 server "
           "(ser2net: telnet(rfc2217) in the accepter), or use socket://" +
           where + " for a raw TCP port";
  if (code == NetworkFailure::kSettingsRefused)
    return "hint: the server at " + where +
           " did not take 115200 baud, 8 data bits, no parity, 1 stop bit without flow control; "
           "check the settings of its serial device";
  if (code == NetworkFailure::kFixedSpeed)
    return "hint: socket:// carries the bytes at the speed the server set; use rfc2217://" + where +
           " to listen at another speed";
  if (code == NetworkFailure::kProtocol)
    return "hint: the server at " + where + " sent what no " +
           (rfc2217 ? std::string("RFC 2217") : std::string("serial port")) +
           " server sends; check that it serves a serial port";
  // Any other code gets no network hint, and the caller receives an empty string.
  return "";
}

}  // namespace

// Needs no system facts: PortDoctorText falls back to it, and PermissionText and MissingText use
// it as their base line when facts are missing.
std::string PortHint(std::error_code code, const std::string& device) {
  if (IsNetworkDevice(device)) return NetworkHint(code, device);
  const std::string name = EscapeControls(device);
  switch (PortTroubleOf(code)) {
    case PortTrouble::kPermission:
      return "hint: permission denied on " + name + "; join the group that owns it (see ls -l " +
             name + ", often dialout: sudo usermod -aG dialout $USER) and log in again";
    case PortTrouble::kBusy:
      return "hint: " + name +
             " is in use by another program (a terminal program, or ModemManager probing it)";
    case PortTrouble::kMissing:
      if (IsControllingTerminalName(device))
        return "hint: " + name +
               " is this program's own terminal, and it was started without one (from a "
               "script or a service); name the serial device itself: picupload-cli "
               "--list-ports lists them";
      return "hint: no such device " + name +
             "; check the adapter is plugged in, or map the port under [Devices] in "
             "picupload.ini (COM3=/dev/ttyUSB0)";
    case PortTrouble::kNotSerial:
      return "hint: " + name + " is not a serial port";
    case PortTrouble::kFolder:
      return "hint: " + name +
             " is a folder, not a serial device; name the device itself: picupload-cli "
             "--list-ports lists them";
    case PortTrouble::kLinkLoop:
      return "hint: " + name +
             " is a symbolic link that leads back to itself; see where it points: ls -l " + name;
    case PortTrouble::kNameTooLong:
      // The name itself may be thousands of characters: its length says enough.
      return "hint: the device name is " + std::to_string(device.size()) +
             " characters long, more than the system takes; check the path";
    case PortTrouble::kNone:
      break;
  }
  return "";
}

namespace {

constexpr char kRulesFile[] = "/etc/udev/rules.d/70-picupload.rules";
// The group read (040) and write (020) bits of a mode; both must be set for the group to use the
// device.
constexpr std::uint32_t kGroupReadWrite = 060;

bool Contains(const std::vector<GroupId>& groups, GroupId group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// nullopt when the ports cannot be listed: the hint is then only shorter.
std::optional<std::vector<PortInfo>> PortsIfListed(SystemFacts& facts) {
  try {
    return facts.PresentPorts();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes the first listed port that NamesPort matches with `device`. A list that throws, or no
// match, gives nullopt, and the udev rule lines are then left out.
std::optional<PortInfo> PresentPortNamed(const std::string& device, SystemFacts& facts) {
  for (const PortInfo& port : PortsIfListed(facts).value_or(std::vector<PortInfo>{}))
    if (NamesPort(device, port)) return port;
  return std::nullopt;
}

// What a udev rule matches the port by: its USB IDs where it has them, else its kernel name.
std::string RuleMatch(const PortInfo& port) {
  // With both USB IDs, the rule matches the adapter wherever it is plugged in. UsbIdText is cut
  // into its first four characters for the vendor and everything after the fifth for the product.
  if (port.vendorId && port.productId) {
    const std::string ids = UsbIdText(port);
    return "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + ids.substr(0, 4) +
           "\", ATTRS{idProduct}==\"" + ids.substr(5) + "\"";
  }
  // Otherwise it matches the kernel name, the last part of the path: /dev/ttyUSB0 gives
  // KERNEL=="ttyUSB0".
  return "SUBSYSTEM==\"tty\", KERNEL==\"" +
         EscapeControls(std::filesystem::path(port.device).filename().string()) + "\"";
}

std::string UdevRuleLines(const std::string& intro, const PortInfo& port,
                          const std::string& action) {
  return "\n  " + intro + ", in " + kRulesFile + ":\n    " + RuleMatch(port) + ", " + action +
         "\n  then: sudo udevadm control --reload && sudo udevadm trigger";
}

std::string PermissionText(const std::string& device, const std::string& name, SystemFacts& facts) {
  const std::optional<DeviceOwnership> owner = facts.OwnershipOf(device);
  // Without ownership (stat failed, or on Windows), only the plain permission line is given.
  if (!owner) return PortHint(std::make_error_code(std::errc::permission_denied), device);
  const std::string group = EscapeControls(owner->groupName);
  std::string text = "hint: permission denied on " + name + ": it belongs to the group " + group +
                     " (" + ModeText(owner->mode) + ")";
  // For example, mode 0660 has both 060 bits set and the group may use the device; mode 0640 has
  // only 040, so joining the group would not help.
  const bool groupMayUseIt = (owner->mode & kGroupReadWrite) == kGroupReadWrite;
  // ProcessGroups is what this process holds now, and UserGroups is what the database gives the
  // user. A group in the second but not the first was added after this login began.
  const std::vector<GroupId> now = facts.ProcessGroups();
  bool offerRule = true;
  // Whether the text already says what to do: only then is the udev rule an "or".
  bool offeredAnAction = false;
  // The process is in a group that may read and write, so the mode does not explain the refusal; a
  // udev rule would not either, so none is offered.
  if (Contains(now, owner->group)) {
    if (groupMayUseIt) {
      text += ", and you are in it; something else refuses: an access list (getfacl " + name +
              ") or a security module";
      offerRule = false;
    } else {
      text += ", which may not read and write it either";
    }
  } else if (!groupMayUseIt) {
    text += ", which may not read and write it either";
  } else if (owner->group == 0) {
    // Joining root's group would give far more than a serial port.
    text += "; do not join that group";
  } else if (Contains(facts.UserGroups(), owner->group)) {
    text +=
        "; you were added to it after this login started\n  log out and in again (or run: "
        "newgrp " +
        group + ") to get the group";
    offeredAnAction = true;
  } else {
    text += ", and you are not in it\n  join it: sudo usermod -aG " + group +
            " $USER, then log out and in again (the group comes with a new login)";
    offeredAnAction = true;
  }
  // The rule is offered in every branch except the one above, and only when the device is among
  // the listed ports, since RuleMatch needs its PortInfo.
  if (offerRule) {
    const std::string rule = "let whoever sits at this machine use it, with a udev rule";
    if (const auto port = PresentPortNamed(device, facts))
      text += UdevRuleLines(offeredAnAction ? "or " + rule : rule, *port, "TAG+=\"uaccess\"");
  }
  return text;
}

std::string BusyText(const std::string& device, const std::string& name, SystemFacts& facts) {
#ifdef _WIN32
  (void)device;
  (void)facts;
  return "hint: " + name +
         " is in use by another program (a terminal program, or a second picupload); close it "
         "and try again";
#else
  // An empty list can mean the holder belongs to another user, whose /proc descriptors cannot be
  // read, so the text points to sudo fuser.
  const std::vector<PortHolder> holders = facts.HoldersOf(device);
  std::string text = "hint: " + name + " is in use by another program";
  if (holders.empty()) {
    text += " (not one this user may see: sudo fuser -v " + name + " names it)";
  } else {
    text += ":";
    for (std::size_t i = 0; i < holders.size(); ++i)
      text += std::string(i == 0 ? " " : ", ") + EscapeControls(holders[i].command) + " (pid " +
              std::to_string(holders[i].pid) + ")";
  }
  // Matched by the exact command name read from /proc/PID/comm.
  const bool heldByBrltty =
      std::any_of(holders.begin(), holders.end(),
                  [](const PortHolder& holder) { return holder.command == "brltty"; });
  text +=
      "\n  close it and try again. ModemManager probes a new adapter for a few seconds after "
      "it appears";
  // Exactly one of the two brltty lines is added: the stronger one when it holds the port, the
  // passing mention otherwise.
  if (heldByBrltty)
    text +=
        "\n  brltty drives braille displays and claims adapters like this one: remove it if "
        "no braille display is used";
  else
    text += ", and brltty (a braille display driver) may claim it";
  if (const auto port = PresentPortNamed(device, facts))
    text += UdevRuleLines("to keep ModemManager off this adapter, a udev rule", *port,
                          "ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
  return text;
#endif
}

std::string MissingText(const std::string& device, SystemFacts& facts) {
#ifdef _WIN32
  std::string text =
      "hint: no such port " + EscapeControls(device) + "; check the adapter is plugged in";
#else
  std::string text = PortHint(std::make_error_code(std::errc::no_such_file_or_directory), device);
#endif
  // A list that throws leaves the base line alone; an empty list says so, rather than printing an
  // empty heading.
  const auto ports = PortsIfListed(facts);
  if (!ports) return text;
  if (ports->empty()) return text + "\n  no serial port is present now";
  text += "\n  serial ports present now:";
  for (const PortInfo& port : *ports) text += "\n    " + EscapeControls(PortChoiceText(port));
  return text;
}

}  // namespace

// Builds the ls -l style text. The file type comes from the 0170000 bits (character device, block
// device, folder, link, else '-'), then the owner, group and other bit triplets. For example,
// 020660 gives "crw-rw----". Setuid, setgid and sticky bits are not shown.
std::string ModeText(std::uint32_t mode) {
  std::string text;
  switch (mode & 0170000) {
    case 0020000:
      text = "c";
      break;
    case 0060000:
      text = "b";
      break;
    case 0040000:
      text = "d";
      break;
    case 0120000:
      text = "l";
      break;
    default:
      text = "-";
  }
  for (int shift = 6; shift >= 0; shift -= 3) {
    text += (mode >> shift) & 4 ? 'r' : '-';
    text += (mode >> shift) & 2 ? 'w' : '-';
    text += (mode >> shift) & 1 ? 'x' : '-';
  }
  return text;
}

// Only permission, busy and missing troubles get the fact-based texts. Missing /dev/tty breaks out
// to PortHint's terminal advice, and network names get the same NetworkHint as from PortHint.
std::string PortDoctorText(std::error_code code, const std::string& device, SystemFacts& facts) {
  if (IsNetworkDevice(device)) return NetworkHint(code, device);
  const std::string name = EscapeControls(device);
  switch (PortTroubleOf(code)) {
    case PortTrouble::kPermission:
      return PermissionText(device, name, facts);
    case PortTrouble::kBusy:
      return BusyText(device, name, facts);
    case PortTrouble::kMissing:
      if (IsControllingTerminalName(device)) break;
      return MissingText(device, facts);
    case PortTrouble::kNotSerial:
    case PortTrouble::kFolder:
    case PortTrouble::kLinkLoop:
    case PortTrouble::kNameTooLong:
    case PortTrouble::kNone:
      break;
  }
  return PortHint(code, device);
}

namespace {

#ifndef _WIN32
// Calls `visit` with each entry of `folder` until it returns true; entries that vanish meanwhile
// (a process that ends, a descriptor it closes) end the walk quietly, never with an exception.
template <typename Visit>
void ForEachEntry(const std::filesystem::path& folder, Visit visit) {
  // The error_code overloads keep the iterator from throwing; a failed construction or increment
  // sets `failed` and ends the loop.
  std::error_code failed;
  std::filesystem::directory_iterator entry(folder, failed);
  for (; !failed && entry != std::filesystem::directory_iterator(); entry.increment(failed))
    if (visit(*entry)) return;
}
#endif

// Holds no state: each question is answered afresh from the system when it is asked.
class Live final : public SystemFacts {
 public:
#ifdef _WIN32
  // On Windows no ownership is known, so PermissionText falls back to PortHint.
  std::optional<DeviceOwnership> OwnershipOf(const std::string&) override {
    return std::nullopt;
  }
  std::vector<GroupId> ProcessGroups() override {
    return {};
  }
  std::vector<GroupId> UserGroups() override {
    return {};
  }
  std::vector<PortHolder> HoldersOf(const std::string&) override {
    return {};
  }
#else
  std::optional<DeviceOwnership> OwnershipOf(const std::string& device) override {
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0) return std::nullopt;
    DeviceOwnership owner;
    owner.group = status.st_gid;
    owner.mode = status.st_mode;
    // The numeric gid stands as the name when the group database has no entry or the 16384-byte
    // buffer is too small for it.
    owner.groupName = std::to_string(status.st_gid);
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr)
      owner.groupName = found->gr_name;
    return owner;
  }

  std::vector<GroupId> ProcessGroups() override {
    // The first call only counts the groups. If the count grows before the second call, that call
    // fails and `got` is treated as no groups.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
    const int got = groups.empty() ? 0 : ::getgroups(count, groups.data());
    groups.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    // The effective gid is added because getgroups need not include it, and access checks use it
    // too.
    groups.push_back(::getegid());
    return {groups.begin(), groups.end()};
  }

  std::vector<GroupId> UserGroups() override {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
      return {};
    // getgrouplist returns -1 when the buffer is too small and writes the needed count. The loop
    // grows the buffer to that count and tries again.
    std::vector<gid_t> groups(64);
    for (;;) {
      int count = static_cast<int>(groups.size());
      if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
        groups.resize(static_cast<std::size_t>(count));
        return {groups.begin(), groups.end()};
      }
      // count now says how many there are.
      if (count <= static_cast<int>(groups.size())) return {};
      groups.resize(static_cast<std::size_t>(count));
    }
  }

  // Every process's open files, as /proc shows them: a link per descriptor to what it opened.
  std::vector<PortHolder> HoldersOf(const std::string& device) override {
    namespace fs = std::filesystem;
    // Each descriptor link in /proc names the file that was opened, so the device name is followed
    // first, and each link is compared with that.
    const fs::path target = FollowLinks(device);
    const std::string self = std::to_string(::getpid());
    std::vector<PortHolder> holders;
    ForEachEntry("/proc", [&](const fs::directory_entry& process) {
      const std::string pid = process.path().filename().string();
      // Entries such as "self" or "sys" are not processes, and this process is skipped so that its
      // own attempt on the port is not reported as a holder.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
        return false;
      bool holds = false;
      // Another user's descriptors cannot be read: that process is not seen.
      ForEachEntry(process.path() / "fd", [&](const fs::directory_entry& descriptor) {
        std::error_code gone;
        // An unreadable or vanished link leaves an empty path that matches nothing; returning true
        // stops the walk at the first matching descriptor.
        holds = fs::read_symlink(descriptor.path(), gone) == target;
        return holds;
      });
      if (holds) {
        std::string command;
        std::ifstream comm(process.path() / "comm");
        std::getline(comm, command);
        // stol cannot fail here, since `pid` was checked to be all digits.
        holders.push_back({std::stol(pid), command});
      }
      return false;
    });
    // Sorted by pid so the holders always come out in the same order, whatever order /proc lists
    // them in.
    std::sort(holders.begin(), holders.end(),
              [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
  }
#endif

  // This may throw; callers reach it through PortsIfListed or their own try, which turn a failure
  // into a shorter hint.
  std::vector<PortInfo> PresentPorts() override {
    return ListSerialPorts();
  }
};

}  // namespace

// Each call makes a new Live object.
std::unique_ptr<SystemFacts> LiveSystemFacts() {
  return std::make_unique<Live>();
}

}  // namespace picupload::link
