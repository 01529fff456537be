#pragma once
// What is said of an upload's outcome besides its message, the same in the window and in every
// mode of the command line: where it failed and what that means (the detail), and what to check
// (the hint), for a bootloader that never answered and for a port that did not open.
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "link/port_list.h"
#include "link/programming_worker.h"

namespace picupload::link {

struct OutcomeTelling {
  std::string message;  // the outcome's text, exactly
  std::string detail;   // the line under it; empty when the message says it all
  // For a port that did not open: the port doctor's lines, as it writes them ("hint: ...").
  std::string portHint = {};
  // For a bootloader that never answered: what to check, in plain words without a prefix.
  std::string detectionHint = {};

  // The hint as a person reads it under the message: "hint: " and the detection's, or the
  // port's; empty when there is none.
  std::string PersonHint() const;
  // The same without the prefix the detection's hint gets for a person.
  std::string ScriptHint() const;
};

struct TellingFacts {
  std::string device;  // the port polled (or tried), as opened
  // Why the port did not open, when it did not; the device it was tried as, when not `device`.
  std::error_code portError = {};
  std::string portErrorDevice = {};
  // The serial ports present, listed only for a bootloader that never answered; a list that
  // throws names none.
  std::function<std::vector<PortInfo>()> presentPorts = {};
  // Where port numbers are mapped, said under a port whose device is missing; empty: not said.
  std::string mappedIn = {};
};

OutcomeTelling TellOutcome(const Outcome& outcome, const TellingFacts& facts);

// The port doctor's lines for a port that did not open as `device` (empty for no error), with
// where port numbers are mapped (`mappedIn`, when given) for a device that is missing.
std::string TellPortNotOpened(std::error_code code, const std::string& device,
                              const std::string& mappedIn = "");

}  // namespace picupload::link
