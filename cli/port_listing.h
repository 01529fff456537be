#pragma once
// picupload-cli --list-ports: the serial ports present, one a line or as JSON.
#include <string>
#include <vector>

#include "link/port_list.h"

namespace picupload::cli {

// One line a port, in the order given: the stable name (by-id) where there is one, the node,
// the transport with the USB IDs, manufacturer, product, serial number, and in parentheses the
// port numbers that open it today. Names are escaped.
std::string PortListText(const std::vector<link::PortInfo>& ports, const link::DeviceMap& devices);

}  // namespace picupload::cli
