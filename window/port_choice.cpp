/*
 * Turns a port picked in the chooser into the spin edit's number and, on POSIX, an optional
 * [Devices] entry to write, and builds the chooser's rows with either the current port's row or a
 * keep row preselected.
 */
#include "window/port_choice.h"

#include <algorithm>

#include "common/error.h"

namespace picupload::window {

PortAssignment AssignChosenPort(const link::PortChoice& choice, int currentPort,
                                const link::DeviceMap& devices, PortNaming naming) {
  const std::vector<int>& opening = choice.openedBy;
  const bool currentOpensIt =
      std::find(opening.begin(), opening.end(), currentPort) != opening.end();
  // On Windows the choice's own COM numbers decide alone; `devices` and the by-id name play no
  // part.
  if (naming == PortNaming::kWindows) {
    if (opening.empty()) throw Error(choice.port.device + " has no COM port number");
    return {currentOpensIt ? currentPort : opening.front(), std::nullopt};
  }
  // E.g. openedBy {3,5}: current 5 stays 5, current 1 becomes 3 (the first listed); openedBy empty
  // keeps the current number, which then needs an entry.
  const int port = currentOpensIt || opening.empty() ? currentPort : opening.front();
  const link::DevicesEntry entry = link::DevicesEntryFor(port, choice.port);
  const auto mapped = devices.find(port);
  const bool alreadyWritten = mapped != devices.end() && mapped->second == entry.value;
  const bool nothingStabler = !opening.empty() && choice.port.byIdName.empty();
  if (alreadyWritten || nothingStabler) return {port, std::nullopt};
  return {port, entry};
}

ChooserRows ChooserRowsFor(const std::vector<link::PortChoice>& choices, int currentPort,
                           const std::string& currentPortText) {
  ChooserRows shown;
  const auto opensCurrent = [currentPort](const link::PortChoice& choice) {
    return std::find(choice.openedBy.begin(), choice.openedBy.end(), currentPort) !=
           choice.openedBy.end();
  };
  const auto current = std::find_if(choices.begin(), choices.end(), opensCurrent);
  // With no keep row in front, a choice's index is also its row index, so `selected` needs no
  // offset; with one, `selected` stays 0 on that row.
  shown.keepsCurrent = current == choices.end();
  if (shown.keepsCurrent)
    shown.rows.push_back("Keep " + currentPortText);
  else
    shown.selected = static_cast<std::size_t>(current - choices.begin());
  for (const link::PortChoice& choice : choices) shown.rows.push_back(choice.text);
  return shown;
}

}  // namespace picupload::window
