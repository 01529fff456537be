/*
 * Tests how the CLI picks a port when none is given. ChooseDefaultPort gets an optional saved
 * port, a map from port numbers to device paths, the ports present and the settings path. Each
 * table row checks the returned kind, the Bluetooth timing, and which phrases the message does or
 * does not contain. ExpectChoice runs one row and returns the choice so the caller can also check
 * the chosen port number or device. The second test is built only off Windows and covers a saved
 * port that maps to a built-in port, or to no present device, giving way to the one adapter.
 */
#include "cli/default_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace picupload::cli {
namespace {

using testing::HasSubstr;
using testing::Not;

// Sets only the three fields these cases use; product defaults to empty, as for the built-in and
// Bluetooth constants.
link::PortInfo Port(const char* device, link::PortTransport transport, const char* product = "") {
  link::PortInfo port;
  port.device = device;
  port.transport = transport;
  port.product = product;
  return port;
}

// kBuiltIn is the one constant the cases never expect to be chosen or listed among adapters, while
// kFtdi, kCh340 and kRfcomm are each counted as a USB or Bluetooth port.
const link::PortInfo kBuiltIn = Port("/dev/ttyS0", link::PortTransport::kBuiltIn);
const link::PortInfo kFtdi = Port("/dev/ttyUSB0", link::PortTransport::kUsb, "FT232R USB UART");
const link::PortInfo kCh340 = Port("/dev/ttyUSB1", link::PortTransport::kUsb, "USB Serial");
const link::PortInfo kRfcomm = Port("/dev/rfcomm0", link::PortTransport::kBluetooth);

// One table row: what is saved, what is present, and the expected kind, timing and text. said
// lists substrings the text must contain; notSaid, empty unless given, lists substrings it must
// not contain.
struct Case {
  const char* name;
  std::optional<SavedPort> saved;
  std::vector<link::PortInfo> present;
  DefaultPort::Kind kind;
  // Timed for Bluetooth: a Bluetooth link timed as a wired one fails its first frame.
  bool bluetooth;
  std::vector<std::string> said;
  std::vector<std::string> notSaid = {};
};

// What the choice is and says for one case; the port, when the case names it.
DefaultPort ExpectChoice(const Case& c, const link::DeviceMap& devices) {
  // Names the row in every failure below, so a failing entry in the table can be found.
  SCOPED_TRACE(c.name);
  const DefaultPort choice =
      ChooseDefaultPort(c.saved, devices, c.present, "/home/u/picupload.ini");
  EXPECT_EQ(choice.kind, c.kind);
  EXPECT_EQ(choice.bluetooth, c.bluetooth);
  for (const std::string& part : c.said) EXPECT_THAT(choice.text, HasSubstr(part));
  for (const std::string& part : c.notSaid) EXPECT_THAT(choice.text, Not(HasSubstr(part)));
  return choice;
}

// A first upload with one adapter plugged in once polled the built-in COM1 for 20 s.
TEST(DefaultPort, TheSavedPortThenTheOnlyAdapterElseARefusalThatSaysHowToChoose) {
  // Port 9 maps to /dev/ttyUSB0, the device kFtdi stands for, so off Windows the saved-port text
  // can show COM9 with its device path.
  const link::DeviceMap devices = {{9, "/dev/ttyUSB0"}};
  const Case cases[] = {
      {"SavedPortWinsOverWhatIsPresent",
       SavedPort{9, false},
       {kFtdi, kCh340, Port("COM9", link::PortTransport::kUsb)},
       DefaultPort::Kind::kPortNumber,
       false,
  // Windows opens COM9 itself, and the name is said once; elsewhere [Devices] maps it.
#ifdef _WIN32
       {"using COM9, the port the window saved in /home/u/picupload.ini"},
#else
       {"using COM9 (/dev/ttyUSB0), the port the window saved in /home/u/picupload.ini"},
#endif
       {"Bluetooth"}},
      {"SavedPortKeepsTheWindowsBluetoothSetting",
       SavedPort{9, true},
       {kFtdi, Port("COM9", link::PortTransport::kUsb)},
       DefaultPort::Kind::kPortNumber,
       true,
       {"the window saved in /home/u/picupload.ini, over Bluetooth as the window set it"}},
      {"OneAdapterBesideABuiltInPort",
       std::nullopt,
       {kBuiltIn, kFtdi},
       DefaultPort::Kind::kDevice,
       false,
       {"/dev/ttyUSB0", "FT232R USB UART", "the only USB or Bluetooth serial port present"},
       {"timed for Bluetooth"}},
      {"BluetoothCountsAsAnAdapter",
       std::nullopt,
       {kRfcomm},
       DefaultPort::Kind::kDevice,
       true,
       {"/dev/rfcomm0", "present, timed for Bluetooth"}},
      {"TwoAdaptersAreListedWithHowToChoose",
       std::nullopt,
       {kBuiltIn, kFtdi, kRfcomm},
       DefaultPort::Kind::kRefused,
       false,
       {"2 USB or Bluetooth serial ports are present", "--port N or --device PATH",
        "\n  /dev/ttyUSB0", "\n  /dev/rfcomm0"},
       {"/dev/ttyS0"}},
      {"NoAdapterIsNeverTheBuiltInPort",
       std::nullopt,
       {kBuiltIn},
       DefaultPort::Kind::kRefused,
       false,
       {"no USB or Bluetooth serial port is present", "--wait-port",
        "serial ports present:", "/dev/ttyS0"}},
      {"NothingAtAll",
       std::nullopt,
       {},
       DefaultPort::Kind::kRefused,
       false,
       {"no USB or Bluetooth serial port is present"},
       {"serial ports present:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DefaultPort choice = ExpectChoice(c, devices);
    if (c.kind == DefaultPort::Kind::kPortNumber) {
      // Only kPortNumber rows reach this, and each of them has a saved port to dereference.
      EXPECT_EQ(choice.port, c.saved->number);
    } else if (c.kind == DefaultPort::Kind::kDevice) {
      // In every kDevice row, the expected adapter is the last entry in present, e.g. kFtdi after
      // kBuiltIn, so back() names it.
      EXPECT_EQ(choice.device, c.present.back().device);
    }
  }
}

#ifndef _WIN32
// The window saves Port=1 on its first run, chosen or not: the CLI then polled the built-in
// /dev/ttyS0 (or nothing at all) for 20 s beside the one adapter plugged in.
TEST(DefaultPort, ASavedPortThatLeadsNowhereOrToABuiltInPortGivesWayToTheOnlyAdapter) {
  // Port 5 maps to /dev/ttyUSB9, which only SavedAdapterStays lists as present, so in
  // SavedPortWithNoDeviceGivesWay the saved port leads nowhere. Port 1 has no entry here, yet the
  // rows expect COM1 to be named with /dev/ttyS0.
  const link::DeviceMap devices = {{5, "/dev/ttyUSB9"}};
  const Case cases[] = {
      {"SavedBuiltInPortGivesWay",
       SavedPort{1, false},
       {kBuiltIn, kFtdi},
       DefaultPort::Kind::kDevice,
       false,
       {"using /dev/ttyUSB0",
        "the only USB or Bluetooth serial port present, instead of COM1 "
        "(/dev/ttyS0), the port the window saved in /home/u/picupload.ini, "
        "which is a built-in serial port (--port 1 uses it all the same)"}},
      {"SavedPortWithNoDeviceGivesWay",
       SavedPort{5, false},
       {kRfcomm},
       DefaultPort::Kind::kDevice,
       true,
       {"using /dev/rfcomm0", "instead of COM5 (/dev/ttyUSB9)", "which is not present"}},
      {"SeveralAdaptersAreRefusedNamingTheSavedPort",
       SavedPort{1, false},
       {kBuiltIn, kFtdi, kCh340},
       DefaultPort::Kind::kRefused,
       false,
       {"2 USB or Bluetooth serial ports are present, and no port was given but COM1 (/dev/ttyS0)",
        "which is a built-in serial port; give --port N"}},
      {"NoAdapterKeepsTheSavedPort",
       SavedPort{1, false},
       {kBuiltIn},
       DefaultPort::Kind::kPortNumber,
       false,
       {"using COM1 (/dev/ttyS0), the port the window saved"},
       {"instead"}},
      {"SavedAdapterStays",
       SavedPort{5, false},
       {kFtdi, Port("/dev/ttyUSB9", link::PortTransport::kUsb)},
       DefaultPort::Kind::kPortNumber,
       false,
       {"using COM5 (/dev/ttyUSB9), the port the window saved"}},
  };
  // The chosen device is not compared field by field here; the expected text carries it instead,
  // as in "using /dev/ttyUSB0" or "using COM5 (/dev/ttyUSB9)".
  for (const Case& c : cases) ExpectChoice(c, devices);
}
#endif

}  // namespace
}  // namespace picupload::cli
