// What a port list says of each port, and what a port chooser shows of it. The lister itself is
// run under umockdev by the CLI's tests (picupload-cli --list-ports), and under Wine here.
#include <gtest/gtest.h>

#include "link/port_list.h"
#include "tests/support/temp_dir.h"

namespace picupload::link {
namespace {

PortInfo Ftdi() {
  PortInfo port;
  port.device = "/dev/ttyUSB0";
  port.byIdName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  port.byPathName = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
  port.links = {port.byIdName, port.byPathName};
  port.transport = PortTransport::kUsb;
  port.vendorId = 0x0403;
  port.productId = 0x6001;
  port.manufacturer = "FTDI";
  port.product = "FT232R USB UART";
  port.serialNumber = "A50285BI";
  port.driver = "ftdi_sio";
  return port;
}

PortInfo Port(std::string device, PortTransport transport) {
  PortInfo port;
  port.device = std::move(device);
  port.transport = transport;
  return port;
}

PortInfo WindowsFtdi() {
  PortInfo port = Port("COM3", PortTransport::kUsb);
  port.friendlyName = "USB Serial Port (COM3)";
  port.vendorId = 0x0403;
  port.productId = 0x6001;
  return port;
}

TEST(WindowsDeviceIds, TellTheBusTheUsbIdsAndARealSerialNumber) {
  struct Case {
    const char* id;
    PortTransport transport;
    std::optional<std::uint16_t> vendor, product;
    const char* serial;
  };
  const Case cases[] = {
      {"USB\\VID_0403&PID_6001\\A50285BI", PortTransport::kUsb, 0x0403, 0x6001, "A50285BI"},
      // FTDI's own driver adds the channel letter to the serial number.
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", PortTransport::kUsb, 0x0403, 0x6001,
       "A50285BI"},
      {"FTDIBUS\\VID_0403+PID_6010+FT4XYZB\\0000", PortTransport::kUsb, 0x0403, 0x6010, "FT4XYZ"},
      // Windows made the instance part up: an adapter without a serial number (CH340).
      {"USB\\VID_1A86&PID_7523\\5&2B5DE4F4&0&3", PortTransport::kUsb, 0x1A86, 0x7523, ""},
      // One interface of a composite device: its serial number is its parent's.
      {"USB\\VID_2341&PID_8036&MI_00\\6&2F8A1C2&0&0000", PortTransport::kUsb, 0x2341, 0x8036, ""},
      {"usb\\vid_2341&pid_0043\\85736323838351F0F0F0", PortTransport::kUsb, 0x2341, 0x0043,
       "85736323838351F0F0F0"},
      {"USB\\VID_04X3&PID_6001\\A1", PortTransport::kUsb, std::nullopt, 0x6001, "A1"},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1F0A3AB&0&001122334455_"
       "C00000000",
       PortTransport::kBluetooth, std::nullopt, std::nullopt, ""},
      {"ACPI\\PNP0501\\1", PortTransport::kBuiltIn, std::nullopt, std::nullopt, ""},
      {"ROOT\\PORTS\\0000", PortTransport::kPseudo, std::nullopt, std::nullopt, ""},
      {"", PortTransport::kOther, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const WindowsDeviceId parsed = ParseWindowsDeviceId(c.id);
    EXPECT_EQ(parsed.transport, c.transport) << c.id;
    EXPECT_EQ(parsed.vendorId, c.vendor) << c.id;
    EXPECT_EQ(parsed.productId, c.product) << c.id;
    EXPECT_EQ(parsed.serialNumber, c.serial) << c.id;
  }
}

TEST(WindowsDeviceIds, FriendlyNamesEndWithTheComName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"USB Serial Port (COM3)", "COM3"},
      {"Standard Serial over Bluetooth link (COM12)", "COM12"},
      {"Communications Port (COM1)", "COM1"},
      {"Printer Port (LPT1)", std::nullopt},  // the Ports class has these too
      {"USB Serial Port", std::nullopt},
      {"Port (COM3) of a hub", std::nullopt},
      {"Bad (COM0)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [friendlyName, comName] : cases)
    EXPECT_EQ(ComNameInFriendlyName(friendlyName), comName) << friendlyName;
}

// Guards against a COM port with no device entry (a virtual port, every port under Wine) that
// the chooser never shows, one shown twice, and other devices taken for ports.
TEST(WindowsDeviceIds, ComNamesWithoutADeviceEntryAreAdded) {
  PortInfo usb;
  usb.device = "COM3";
  usb.friendlyName = "USB Serial Port (COM3)";
  std::vector<PortInfo> ports = {usb};
  AddComDeviceNames(ports, {"C:", "COM3", "NUL", "com7", "LPT1", "COM12", "COM7", "COM0", "COMX"});
  std::vector<std::string> devices;
  for (const PortInfo& port : ports) devices.push_back(port.device);
  EXPECT_EQ(devices, (std::vector<std::string>{"COM3", "COM7", "COM12"}));
  EXPECT_EQ(ports[0].friendlyName, "USB Serial Port (COM3)") << "the device entry was replaced";
  EXPECT_EQ(PortChoiceText(ports[1]), "COM7: serial port");
}

TEST(PortList, MostUsefulComeFirstInNaturalOrder) {
  std::vector<PortInfo> ports = {
      Port("/dev/ttyS4", PortTransport::kBuiltIn),     Port("/dev/ttyUSB10", PortTransport::kUsb),
      Port("/dev/rfcomm0", PortTransport::kBluetooth), Port("/dev/ttyXR0", PortTransport::kOther),
      Port("/dev/ttyUSB2", PortTransport::kUsb),       Port("/dev/ttyACM0", PortTransport::kUsb),
      Port("/dev/ttyS10", PortTransport::kBuiltIn),    Port("/dev/ttyS02", PortTransport::kBuiltIn),
  };
  SortMostUsefulFirst(ports);
  std::vector<std::string> order;
  for (const PortInfo& port : ports) order.push_back(port.device);
  EXPECT_EQ(order, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB2", "/dev/ttyUSB10",
                                             "/dev/rfcomm0", "/dev/ttyXR0", "/dev/ttyS02",
                                             "/dev/ttyS4", "/dev/ttyS10"}));

  std::vector<PortInfo> windows = {Port("COM10", PortTransport::kUsb),
                                   Port("COM2", PortTransport::kUsb)};
  SortMostUsefulFirst(windows);
  EXPECT_EQ(windows[0].device, "COM2");
}

TEST(PortList, UsbIdsAreWrittenAsLsusbWritesThem) {
  EXPECT_EQ(UsbIdText(Ftdi()), "0403:6001");
  PortInfo ch340 = Port("/dev/ttyUSB1", PortTransport::kUsb);
  ch340.vendorId = 0x1A86;
  ch340.productId = 0x7523;
  EXPECT_EQ(UsbIdText(ch340), "1a86:7523");
  ch340.productId.reset();
  EXPECT_EQ(UsbIdText(ch340), "");
}

TEST(PortList, PortNumbersOpenAPortThroughAnyOfItsNames) {
  const PortInfo ftdi = Ftdi();
  const PortInfo legacy = Port("/dev/ttyS0", PortTransport::kBuiltIn);
  struct Case {
    const char* what;
    DeviceMap devices;
    std::vector<int> ftdiOpenedBy, ttyS0OpenedBy;
  };
  const Case cases[] = {
      {"nothing mapped: ttyS0 is COM1", {}, {}, {1}},
      {"by-id name", {{3, ftdi.byIdName}}, {3}, {1}},
      {"node", {{4, "/dev/ttyUSB0"}}, {4}, {1}},
      {"by-path name", {{5, ftdi.byPathName}}, {5}, {1}},
      {"two numbers, one port", {{7, "/dev/ttyUSB0"}, {3, ftdi.byIdName}}, {3, 7}, {1}},
      // COM1 mapped elsewhere no longer opens ttyS0; another number may.
      {"COM1 taken", {{1, "/dev/ttyUSB0"}, {9, "/dev/ttyS0"}}, {1}, {9}},
      {"an empty entry keeps the default", {{1, ""}}, {}, {1}},
      {"another device", {{3, "/dev/ttyUSB1"}}, {}, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PosixPortNumbersOpening(ftdi, c.devices), c.ftdiOpenedBy) << c.what;
    EXPECT_EQ(PosixPortNumbersOpening(legacy, c.devices), c.ttyS0OpenedBy) << c.what;
  }
  // Beyond COM255 no number opens a ttyS port.
  EXPECT_EQ(PosixPortNumbersOpening(Port("/dev/ttyS255", PortTransport::kBuiltIn), {}),
            std::vector<int>{});
  EXPECT_EQ(PosixPortNumbersOpening(Port("/dev/ttyS254", PortTransport::kBuiltIn), {}),
            std::vector<int>{255});
  EXPECT_EQ(WindowsPortNumbersOpening(WindowsFtdi(), {}), std::vector<int>{3});
  EXPECT_EQ(WindowsPortNumbersOpening(Port("COM12", PortTransport::kUsb), {}),
            std::vector<int>{12});
}

// Windows opens a number that [Devices] maps to a port on another machine as that port, and
// every other number as its COM port, whatever else the section says: each row of a list, the
// chooser's included, names the numbers that open it today.
TEST(PortList, WindowsNumbersMappedToAServerOpenThatServer) {
  const DeviceMap devices{{3, "/dev/ttyUSB0"},
                          {5, "rfc2217://bench-pi:3001"},
                          {6, "socket://[::1]:3002"},
                          {7, "rfc2217://bench-pi:3001"}};
  const PortInfo bench = Port("rfc2217://bench-pi:3001", PortTransport::kOther);
  struct Case {
    const char* what;
    PortInfo port;
    std::vector<int> openedBy;
  };
  const Case cases[] = {
      {"a server mapped twice", bench, {5, 7}},
      {"a raw TCP server", Port("socket://[::1]:3002", PortTransport::kOther), {6}},
      {"a server no number names", Port("rfc2217://other:1", PortTransport::kOther), {}},
      // A POSIX device name means nothing to Windows: COM3 stays COM3.
      {"a COM port mapped to a POSIX name", WindowsFtdi(), {3}},
      {"a COM port whose number went to a server", Port("COM5", PortTransport::kUsb), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WindowsPortNumbersOpening(c.port, devices), c.openedBy) << c.what;
  EXPECT_EQ(WindowsMappedDevice(5, devices), "rfc2217://bench-pi:3001");
  EXPECT_EQ(WindowsMappedDevice(3, devices), "");
  EXPECT_EQ(WindowsMappedDevice(4, devices), "");
  // The same on POSIX, where every number opens what the section maps it to.
  EXPECT_EQ(PosixPortNumbersOpening(bench, devices), (std::vector<int>{5, 7}));
}

#ifndef _WIN32
TEST(PortList, LinksOfTheUsersOwnLeadToThePort) {
  const support::TempDir dir;
  const std::filesystem::path board = dir / "board", hop = dir / "hop", loop = dir / "loop";
  std::filesystem::create_symlink("hop", board);  // relative, as ln -s writes it
  std::filesystem::create_symlink("/dev/serial/by-id/../../ttyUSB0", hop);
  std::filesystem::create_symlink("loop", loop);
  EXPECT_EQ(FollowLinks(board.string()), "/dev/ttyUSB0");
  EXPECT_EQ(FollowLinks("/dev/ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(FollowLinks(loop.string()), loop.string());  // ends, where the system would fail
  EXPECT_EQ(PosixPortNumbersOpening(Ftdi(), {{9, board.string()}}), std::vector<int>{9});
}
#endif

TEST(PortChooser, RowsSayWhatEachPortIs) {
  const std::pair<PortInfo, const char*> cases[] = {
      {Ftdi(), "/dev/ttyUSB0: FT232R USB UART (FTDI, 0403:6001, serial A50285BI)"},
      {Port("/dev/rfcomm0", PortTransport::kBluetooth), "/dev/rfcomm0: Bluetooth serial link"},
      {Port("/dev/ttyS0", PortTransport::kBuiltIn), "/dev/ttyS0: built-in serial port"},
      {Port("/dev/ttyXR0", PortTransport::kOther), "/dev/ttyXR0: serial port"},
      {WindowsFtdi(), "USB Serial Port (COM3)"},
  };
  for (const auto& [port, text] : cases) EXPECT_EQ(PortChoiceText(port), text);

#ifdef _WIN32
  const std::vector<PortChoice> rows = PortChoices({WindowsFtdi()}, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "USB Serial Port (COM3)");
  EXPECT_EQ(rows[0].openedBy, std::vector<int>{3});
#else
  const std::vector<PortChoice> rows =
      PortChoices({Ftdi(), Port("/dev/ttyS0", PortTransport::kBuiltIn)}, {{3, "/dev/ttyUSB0"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].port.device, "/dev/ttyUSB0");
  EXPECT_EQ(rows[0].openedBy, std::vector<int>{3});
  EXPECT_EQ(rows[1].text, "/dev/ttyS0: built-in serial port");
  EXPECT_EQ(rows[1].openedBy, std::vector<int>{1});
#endif
}

TEST(PortChooser, CaptionSaysWhatTheCurrentNumberOpens) {
  const std::vector<PortInfo> ports = {Ftdi(), Port("/dev/ttyS0", PortTransport::kBuiltIn)};
  const DeviceMap devices = {{3, Ftdi().byIdName}, {4, "/dev/ttyUSB0"}, {6, "/dev/ttyUSB1"}};
  const std::pair<int, const char*> posix[] = {
      {3,
       "COM3 \u2192 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0, FT232R USB "
       "UART"},
      {4, "COM4 \u2192 /dev/ttyUSB0, FT232R USB UART"},
      {1, "COM1 \u2192 /dev/ttyS0, built-in serial port"},
      {2, "COM2 \u2192 /dev/ttyS1, not present"},
      {6, "COM6 \u2192 /dev/ttyUSB1, not present"},
  };
  for (const auto& [number, text] : posix)
    EXPECT_EQ(PosixCurrentPortText(number, devices, ports), text);

  const std::vector<PortInfo> windows = {WindowsFtdi(), Port("COM1", PortTransport::kBuiltIn)};
  EXPECT_EQ(WindowsCurrentPortText(3, devices, windows), "COM3 \u2192 USB Serial Port (COM3)");
  EXPECT_EQ(WindowsCurrentPortText(1, devices, windows), "COM1 \u2192 built-in serial port");
  EXPECT_EQ(WindowsCurrentPortText(7, devices, windows), "COM7 \u2192 not present");

  // A number mapped to a server on another machine names it, on either system, and not the
  // COM port of that name.
  PortInfo server = Port("rfc2217://bench-pi:3001", PortTransport::kOther);
  server.product = "RFC 2217 server";
  const DeviceMap mapped = {{3, "rfc2217://bench-pi:3001"}};
  const char* const serverText = "COM3 \u2192 rfc2217://bench-pi:3001, RFC 2217 server";
  EXPECT_EQ(WindowsCurrentPortText(3, mapped, {WindowsFtdi(), server}), serverText);
  EXPECT_EQ(PosixCurrentPortText(3, mapped, {Ftdi(), server}), serverText);
  EXPECT_EQ(WindowsCurrentPortText(3, mapped, {WindowsFtdi()}),
            "COM3 \u2192 rfc2217://bench-pi:3001, not present");
}

TEST(PortChooser, AChoiceMapsTheNumberToTheStableName) {
  const DevicesEntry ftdi = DevicesEntryFor(3, Ftdi());
  EXPECT_EQ(ftdi.key, "COM3");
  EXPECT_EQ(ftdi.value, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  const DevicesEntry rfcomm = DevicesEntryFor(12, Port("/dev/rfcomm0", PortTransport::kBluetooth));
  EXPECT_EQ(rfcomm.key, "COM12");
  EXPECT_EQ(rfcomm.value, "/dev/rfcomm0");
}

#ifdef _WIN32
// Wine has no Ports class devices, or its own COM ports: either way the list is made, and
// every entry is a COM port.
TEST(PortList, WindowsListerRunsAndFindsOnlyComPorts) {
  std::vector<PortInfo> ports;
  ASSERT_NO_THROW(ports = ListSerialPorts());
  for (const PortInfo& port : ports) EXPECT_TRUE(ComPortNumber(port.device)) << port.device;
}
#endif

}  // namespace
}  // namespace picupload::link
