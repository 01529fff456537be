// The port doctor's hints, from given facts: the device's group and mode, the processes that
// hold it, the ports that exist now.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "link/port_doctor.h"
#include "tests/support/sample_ports.h"

namespace picupload::link {
namespace {

// ---------------------------------------------------------------------------------------------
// The doctor, from given facts.

struct GivenFacts final : SystemFacts {
  // OwnershipOf returns this for any path. Left empty, it stands for a device whose group and mode
  // are not known, and the last permission case expects the general dialout hint for that.
  std::optional<DeviceOwnership> ownership;
  // processGroups are the groups this process runs with and userGroups are those the account has
  // now. A group found only in userGroups is the "added after this login" case, whose hint asks
  // for a new login instead of usermod.
  std::vector<GroupId> processGroups, userGroups;
  std::vector<PortHolder> holders;
  std::vector<PortInfo> ports;
  // When set, PresentPorts throws instead of returning ports. This lets a test check that a failed
  // listing leaves out the "present now" lines rather than claiming no port exists.
  bool listingFails = false;

  // Each override ignores the device name and returns its preset field, so one GivenFacts gives
  // the same answers for whichever path the doctor asks about.
  std::optional<DeviceOwnership> OwnershipOf(const std::string&) override { return ownership; }
  std::vector<GroupId> ProcessGroups() override { return processGroups; }
  std::vector<GroupId> UserGroups() override { return userGroups; }
  std::vector<PortHolder> HoldersOf(const std::string&) override { return holders; }
  std::vector<PortInfo> PresentPorts() override {
    if (listingFails) throw Error("Unable to list the serial ports: no udev");
    return ports;
  }
};

using support::FtdiAdapter;

// These are the POSIX character-device type bits of st_mode. ORed with permission bits, 0020000 |
// 0660 makes ModeText print crw-rw----, the string the permission hints quote.
constexpr std::uint32_t kCharDevice = 0020000;
// These are the three generic errors the doctor is asked about, one per hint family: permission
// denied, busy and missing.
const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);
const std::error_code kBusy = std::make_error_code(std::errc::device_or_resource_busy);
const std::error_code kMissing = std::make_error_code(std::errc::no_such_file_or_directory);

TEST(PortDoctor, PermissionNamesTheDevicesGroupAndWhatTheUserLacks) {
  // Group 14 with mode 0660 lets the group read and write, so joining it would help. Most cases
  // keep this ownership and vary only the groups and the ports present.
  const DeviceOwnership uucp{.group = 14, .groupName = "uucp", .mode = kCharDevice | 0660};
  struct Case {
    const char* what;
    std::optional<DeviceOwnership> ownership;
    std::vector<GroupId> processGroups, userGroups;
    std::vector<PortInfo> ports;
    const char* hint;
  };
  // With the same uucp ownership, the expected text depends on the group lists. If neither list
  // holds 14, the hint says to join the group; if only userGroups holds it, a new login; if both
  // hold it, something else refuses. The udev uaccess rule is added only when FtdiAdapter is among
  // the ports.
  const Case cases[] = {
      {"not in the group: join it; the group is read from the device, not assumed",
       uucp,
       {1000},
       {1000},
       {},
       "hint: permission denied on /dev/ttyUSB0: it belongs to the group uucp (crw-rw----), and "
       "you are not in it\n"
       "  join it: sudo usermod -aG uucp $USER, then log out and in again (the group comes with "
       "a new login)"},
      {"a present USB adapter also gets a udev rule by its IDs",
       uucp,
       {1000},
       {1000},
       {FtdiAdapter()},
       "hint: permission denied on /dev/ttyUSB0: it belongs to the group uucp (crw-rw----), and "
       "you are not in it\n"
       "  join it: sudo usermod -aG uucp $USER, then log out and in again (the group comes with "
       "a new login)\n"
       "  or let whoever sits at this machine use it, with a udev rule, in "
       "/etc/udev/rules.d/70-picupload.rules:\n"
       "    SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
       "TAG+=\"uaccess\"\n"
       "  then: sudo udevadm control --reload && sudo udevadm trigger"},
      {"added to the group since this login: a new login, no usermod",
       uucp,
       {1000},
       {1000, 14},
       {},
       "hint: permission denied on /dev/ttyUSB0: it belongs to the group uucp (crw-rw----); you "
       "were added to it after this login started\n"
       "  log out and in again (or run: newgrp uucp) to get the group"},
      {"in the group already: something else refuses",
       uucp,
       {1000, 14},
       {1000, 14},
       {FtdiAdapter()},
       "hint: permission denied on /dev/ttyUSB0: it belongs to the group uucp (crw-rw----), and "
       "you are in it; something else refuses: an access list (getfacl /dev/ttyUSB0) or a "
       "security module"},
      {"root's group is never offered to join",
       DeviceOwnership{.group = 0, .groupName = "root", .mode = kCharDevice | 0660},
       {1000},
       {1000},
       {},
       "hint: permission denied on /dev/ttyUSB0: it belongs to the group root (crw-rw----); do "
       "not join that group"},
      {"with nothing to do before it, the udev rule is no \"or\"",
       DeviceOwnership{.group = 0, .groupName = "root", .mode = kCharDevice | 0660},
       {1000},
       {1000},
       {FtdiAdapter()},
       "hint: permission denied on /dev/ttyUSB0: it belongs to the group root (crw-rw----); do "
       "not join that group\n"
       "  let whoever sits at this machine use it, with a udev rule, in "
       "/etc/udev/rules.d/70-picupload.rules:\n"
       "    SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
       "TAG+=\"uaccess\"\n"
       "  then: sudo udevadm control --reload && sudo udevadm trigger"},
      {"a group without read-write access does not help",
       DeviceOwnership{.group = 14, .groupName = "uucp", .mode = kCharDevice | 0600},
       {1000},
       {1000},
       {},
       "hint: permission denied on /dev/ttyUSB0: it belongs to the group uucp (crw-------), "
       "which may not read and write it either"},
      {"unknown ownership: the general hint",
       std::nullopt,
       {1000},
       {1000},
       {},
       "hint: permission denied on /dev/ttyUSB0; join the group that owns it (see ls -l "
       "/dev/ttyUSB0, often dialout: sudo usermod -aG dialout $USER) and log in again"},
  };
  // A fresh GivenFacts is built for each case, so no field carries over. Holders stay empty here;
  // only the busy test fills them.
  for (const Case& c : cases) {
    GivenFacts facts;
    facts.ownership = c.ownership;
    facts.processGroups = c.processGroups;
    facts.userGroups = c.userGroups;
    facts.ports = c.ports;
    EXPECT_EQ(PortDoctorText(kDenied, "/dev/ttyUSB0", facts), c.hint) << c.what;
  }
}

#ifdef _WIN32
// On Windows the hint is chosen from system-category codes. ERROR_ACCESS_DENIED on a COM port is
// told as "in use", not as a permission problem.
TEST(PortDoctor, WindowsCodesSayBusyAndMissing) {
  PortInfo com3;
  com3.device = "COM3";
  com3.friendlyName = "USB Serial Port (COM3)";
  com3.transport = PortTransport::kUsb;
  GivenFacts facts;
  facts.ports = {com3};
  // What Windows says of a COM port another program holds.
  const std::error_code held(ERROR_ACCESS_DENIED, std::system_category());
  EXPECT_EQ(PortDoctorText(held, "COM3", facts),
            "hint: COM3 is in use by another program (a terminal program, or a second "
            "picupload); close it and try again");
  // A missing port lists the ports present by their friendlyName. Here that is COM3's "USB Serial
  // Port (COM3)", not its device name.
  const std::error_code missing(ERROR_FILE_NOT_FOUND, std::system_category());
  EXPECT_EQ(PortDoctorText(missing, "COM7", facts),
            "hint: no such port COM7; check the adapter is plugged in\n"
            "  serial ports present now:\n"
            "    USB Serial Port (COM3)");
}
#else
TEST(PortDoctor, BusyNamesTheHoldersAndThePortProbers) {
  // This is the shared tail of most busy hints. The brltty case expects its final clause to be
  // replaced by a line about braille displays.
  const std::string probers =
      "\n  close it and try again. ModemManager probes a new adapter for a few seconds after it "
      "appears, and brltty (a braille display driver) may claim it";
  // The ModemManager ignore rule carries the adapter's vendor and product IDs, 0403 and 6001,
  // taken from FtdiAdapter. It is expected only when such an adapter is present.
  const std::string rule =
      "\n  to keep ModemManager off this adapter, a udev rule, in "
      "/etc/udev/rules.d/70-picupload.rules:\n"
      "    SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
      "ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
      "  then: sudo udevadm control --reload && sudo udevadm trigger";
  struct Case {
    const char* what;
    std::vector<PortHolder> holders;
    std::vector<PortInfo> ports;
    std::string hint;
  };
  // Holders are expected in the order given, as "name (pid N)" joined by ", ". With none visible,
  // the hint points to sudo fuser instead. The ESC byte in "evil\x1B[2J" must come out as the four
  // characters \x1B, so the name cannot act on the terminal.
  const Case cases[] = {
      {"one holder",
       {{4242, "minicom"}},
       {},
       "hint: /dev/ttyUSB0 is in use by another program: minicom (pid 4242)" + probers},
      {"a present adapter gets the rule that keeps ModemManager off it",
       {{812, "ModemManager"}, {4242, "minicom"}},
       {FtdiAdapter()},
       "hint: /dev/ttyUSB0 is in use by another program: ModemManager (pid 812), minicom (pid "
       "4242)" +
           probers + rule},
      {"nobody visible: how to see them all",
       {},
       {},
       "hint: /dev/ttyUSB0 is in use by another program (not one this user may see: sudo fuser "
       "-v /dev/ttyUSB0 names it)" +
           probers},
      {"brltty holding it is named for what it is",
       {{377, "brltty"}},
       {},
       "hint: /dev/ttyUSB0 is in use by another program: brltty (pid 377)\n  close it and try "
       "again. ModemManager probes a new adapter for a few seconds after it appears\n  brltty "
       "drives braille displays and claims adapters like this one: remove it if no braille "
       "display is used"},
      {"a crafted process name cannot drive the terminal",
       {{99, "evil\x1B[2J"}},
       {},
       "hint: /dev/ttyUSB0 is in use by another program: evil\\x1B[2J (pid 99)" + probers},
  };
  // Only holders and ports are set. Ownership and both group lists stay empty, since kBusy is told
  // from holders alone.
  for (const Case& c : cases) {
    GivenFacts facts;
    facts.holders = c.holders;
    facts.ports = c.ports;
    EXPECT_EQ(PortDoctorText(kBusy, "/dev/ttyUSB0", facts), c.hint) << c.what;
  }
}

// This is a Bluetooth port with no friendly name. In the missing-port listing it shows as
// "/dev/rfcomm0: Bluetooth serial link".
PortInfo Rfcomm() {
  PortInfo port;
  port.device = "/dev/rfcomm0";
  port.transport = PortTransport::kBluetooth;
  return port;
}

// The first line always suggests a [Devices] mapping. The port list that follows has three
// outcomes: ports named one per line, an explicit "none present", or nothing at all when listing
// failed.
TEST(PortDoctor, MissingListsThePortsThatExistNow) {
  const std::string first =
      "hint: no such device /dev/ttyUSB1; check the adapter is plugged in, or map the port under "
      "[Devices] in picupload.ini (COM3=/dev/ttyUSB0)";
  GivenFacts two;
  two.ports = {FtdiAdapter(), Rfcomm()};
  EXPECT_EQ(PortDoctorText(kMissing, "/dev/ttyUSB1", two),
            first +
                "\n  serial ports present now:\n"
                "    /dev/ttyUSB0: FT232R USB UART (FTDI, 0403:6001, serial A50285BI)\n"
                "    /dev/rfcomm0: Bluetooth serial link");
  // An empty list says "no serial port is present now". This is exactly what the unlisted case
  // below must not say.
  GivenFacts none;
  EXPECT_EQ(PortDoctorText(kMissing, "/dev/ttyUSB1", none),
            first + "\n  no serial port is present now");
  // A list that could not be made says nothing, rather than "none".
  GivenFacts unlisted;
  // The list fails by throwing Error from PresentPorts. The doctor must swallow it and return just
  // the first line.
  unlisted.listingFails = true;
  EXPECT_EQ(PortDoctorText(kMissing, "/dev/ttyUSB1", unlisted), first);
  // What the doctor does not know stays the general hint.
  EXPECT_EQ(PortDoctorText(std::make_error_code(std::errc::io_error), "/dev/ttyUSB1", two), "");
}

#endif

// The layout matches ls -l: one type letter from the high octal digits (0020 gives c, 0100 gives
// -, 0120 gives l), then three rwx triples from the low nine bits. For example, 0755 yields
// rwxr-xr-x.
TEST(PortDoctor, ModesReadAsLsWritesThem) {
  EXPECT_EQ(ModeText(0020660), "crw-rw----");
  EXPECT_EQ(ModeText(0020600), "crw-------");
  EXPECT_EQ(ModeText(0100755), "-rwxr-xr-x");
  EXPECT_EQ(ModeText(0120777), "lrwxrwxrwx");
}

}  // namespace
}  // namespace picupload::link
