#pragma once
// Ports as the system describes them, for tests of what is shown and chosen of them.
#include "link/port_list.h"

namespace picupload::support {

// An FTDI FT232R adapter with its serial number, and the by-id name udev makes of it.
inline link::PortInfo FtdiAdapter() {
  link::PortInfo port;
  port.device = "/dev/ttyUSB0";
  port.byIdName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  port.links = {port.byIdName};
  port.transport = link::PortTransport::kUsb;
  port.vendorId = 0x0403;
  port.productId = 0x6001;
  port.manufacturer = "FTDI";
  port.product = "FT232R USB UART";
  port.serialNumber = "A50285BI";
  return port;
}

}  // namespace picupload::support
