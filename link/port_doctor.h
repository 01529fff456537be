#pragma once
// Why a port did not open, in plain words and with the system's own facts: the group that owns
// the device and whether the user is in it, which process holds it, which ports exist instead.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "link/port_list.h"

namespace picupload::link {

// Why a port did not open, from each system's own codes (errno on POSIX, the Win32 error on
// Windows, where ERROR_ACCESS_DENIED is what a port another program holds gives).
enum class PortTrouble {
  kNone,
  kPermission,
  kBusy,
  kMissing,
  kNotSerial,
  kFolder,       // the name is a folder
  kLinkLoop,     // symbolic links that lead back to themselves
  kNameTooLong,  // longer than the system takes
};
PortTrouble PortTroubleOf(std::error_code code);

// What to check after the port `device` failed to open with the system's `code` (errno on
// POSIX, the Win32 error on Windows); empty when there is nothing useful to add. The device
// name is escaped.
std::string PortHint(std::error_code code, const std::string& device);

using GroupId = std::uint32_t;

struct DeviceOwnership {
  GroupId group = 0;
  std::string groupName;   // the number in decimal when the group database has no name
  std::uint32_t mode = 0;  // permission bits, as stat gives them
};

struct PortHolder {
  long pid = 0;
  std::string command;  // the process's name (comm)
};

// What the doctor asks of the system; tests give their own answers.
class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // The device's group and mode (through links); nullopt when they cannot be read.
  virtual std::optional<DeviceOwnership> OwnershipOf(const std::string& device) = 0;
  // The groups this process has now.
  virtual std::vector<GroupId> ProcessGroups() = 0;
  // The groups the group database gives the user: what the next login will have.
  virtual std::vector<GroupId> UserGroups() = 0;
  // Other processes that have the device open, where the system lets us see them.
  virtual std::vector<PortHolder> HoldersOf(const std::string& device) = 0;
  // The serial ports present now; throws Error when they cannot be listed.
  virtual std::vector<PortInfo> PresentPorts() = 0;
};

// The running system's facts.
std::unique_ptr<SystemFacts> LiveSystemFacts();

// What to check after `device` failed to open with the system's `code`, one or more lines
// (no final line end); empty when there is nothing useful to add. Every name is escaped.
std::string PortDoctorText(std::error_code code, const std::string& device, SystemFacts& facts);

// "crw-rw----" for a character device's mode.
std::string ModeText(std::uint32_t mode);

}  // namespace picupload::link
