#pragma once
// Which port an upload polls when the command line names none: the one the window saved, else
// the only USB or Bluetooth serial port present. Ports are never probed with a poll to find the
// board, since another device may take the poll for a command of its own.
#include <optional>
#include <span>
#include <string>

#include "link/port_list.h"
#include "link/serial_port.h"

namespace picupload::cli {

struct DefaultPort {
  enum class Kind {
    kPortNumber,  // `port`, opened as the window would open it
    kDevice,      // `device`, the only candidate present
    kRefused,     // none or several candidates: `text` says which and how to choose
  };
  Kind kind = Kind::kRefused;
  int port = 0;
  std::string device;
  // Timed for Bluetooth: the window's setting for its saved port, or the only adapter is a
  // Bluetooth link, which answers too late for a wired link's timeouts.
  bool bluetooth = false;
  // What the user is told: which port and why, or why none was chosen. Names are escaped.
  std::string text;
  // A refusal's parts as plain text for a script: its first line, and the ports it lists, one a
  // line; `text` is the two for a person, the ports indented under the first line.
  std::string refusal;
  std::string listed;
};

// A USB or Bluetooth serial port: the kind of port a board is plugged in through, of which the
// only one present is chosen.
bool IsAdapter(const link::PortInfo& port);

// `savedPort`: the window's [COM] Port= in picupload.ini, when the file gives one; `present`:
// the serial ports present now (the listing opens none). `settingsName` names the settings
// file in the texts.
DefaultPort ChooseDefaultPort(std::optional<SavedPort> savedPort, const link::DeviceMap& devices,
                              std::span<const link::PortInfo> present,
                              const std::string& settingsName);

}  // namespace picupload::cli
