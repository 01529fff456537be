#pragma once
// What choosing a serial port in the chooser does to the port number and the settings file,
// apart from any toolkit and from the system the window runs on, so both systems' rules can be
// checked anywhere.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "link/port_list.h"
#include "link/serial_port.h"

namespace picupload::window {

// How port numbers reach devices: Windows opens COM<n> itself; POSIX goes through [Devices].
enum class PortNaming { kWindows, kPosix };
#ifdef _WIN32
inline constexpr PortNaming kThisSystemsPortNaming = PortNaming::kWindows;
#else
inline constexpr PortNaming kThisSystemsPortNaming = PortNaming::kPosix;
#endif

struct PortAssignment {
  int port = 1;  // the number the spin edit then shows
  // The [Devices] entry to write first; none when the file already makes `port` open the choice.
  std::optional<link::DevicesEntry> devicesEntry;
  bool operator==(const PortAssignment&) const = default;
};

// On Windows the choice's own COM number (Error when it has none). On POSIX the number that
// already opens the choice (`currentPort` when it is one of them, else the lowest), so the user
// keeps the number that works and no second entry names the same port; when none opens it, the
// number the user set, which the user sees and the tooltip explains, gets an entry for it. The
// entry names the port by its by-id name, so replugging in another order keeps the choice; it
// is left out when `devices` already says that, or when a number already opens a port that has
// no by-id name (nothing more stable to write).
PortAssignment AssignChosenPort(const link::PortChoice& choice, int currentPort,
                                const link::DeviceMap& devices, PortNaming naming);

// The chooser's rows: one per port listed, and first, when none of them is what the number opens
// now (a pseudo-terminal, a port not plugged in), a row that keeps the number as it is. The
// current port's row is selected at first, so OK alone never changes the port.
struct ChooserRows {
  std::vector<std::string> rows;
  std::size_t selected = 0;
  bool keepsCurrent = false;  // rows[0] is the row that keeps the current port
};
ChooserRows ChooserRowsFor(const std::vector<link::PortChoice>& choices, int currentPort,
                           const std::string& currentPortText);

}  // namespace picupload::window
