// The adapter's latency timer over a fake sysfs folder, and the advice the CLI prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "link/latency_timer.h"
#include "tests/support/temp_dir.h"

namespace picupload::link {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

// A sysfs folder where the tty `name` exposes its timer the way `layout` says.
enum class Layout { kUsbSerialBus, kDeviceFolder, kDeviceParent, kNone };

fs::path MakeSysfs(const support::TempDir& dir, const std::string& name, Layout layout,
                   const std::string& timer) {
  const fs::path root = dir / "sys";
  // /sys/class/tty/<name>/device leads into the device tree, as the kernel's links do.
  const fs::path interface = root / "devices" / "usb1" / "1-1:1.0";
  const fs::path port = interface / name;
  fs::create_directories(port);
  fs::create_directories(root / "class" / "tty" / name);
  fs::create_directory_symlink(port, root / "class" / "tty" / name / "device");
  if (layout == Layout::kUsbSerialBus) {
    fs::create_directories(root / "bus" / "usb-serial" / "devices");
    fs::create_directory_symlink(port, root / "bus" / "usb-serial" / "devices" / name);
  }
  if (layout == Layout::kUsbSerialBus || layout == Layout::kDeviceFolder)
    dir.Write(fs::relative(port / "latency_timer", dir.Path()).string(), timer);
  if (layout == Layout::kDeviceParent)
    dir.Write(fs::relative(interface / "latency_timer", dir.Path()).string(), timer);
  return root;
}

TEST(LatencyTimer, FoundWhereverTheDriverExposesIt) {
  struct Case {
    const char* name;
    Layout layout;
    std::string expected;  // below the temporary folder; empty: none
  };
  const Case cases[] = {
      {"ftdi_sio's usb-serial bus entry", Layout::kUsbSerialBus,
       "sys/bus/usb-serial/devices/ttyUSB0/latency_timer"},
      {"the port's device folder", Layout::kDeviceFolder,
       "sys/devices/usb1/1-1:1.0/ttyUSB0/latency_timer"},
      // device/.. is the parent of where the link leads, not the tty's own folder.
      {"the device's parent", Layout::kDeviceParent, "sys/devices/usb1/1-1:1.0/latency_timer"},
      {"a driver without a timer", Layout::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const fs::path root = MakeSysfs(dir, "ttyUSB0", c.layout, "16\n");
    const auto found = FindLatencyTimerFile(root, "ttyUSB0");
    if (c.expected.empty()) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_TRUE(fs::equivalent(*found, dir / c.expected)) << *found;
      EXPECT_EQ(ReadLatencyTimerMs(*found), 16);
    }
    EXPECT_FALSE(FindLatencyTimerFile(root, "ttyUSB1"));
    EXPECT_FALSE(FindLatencyTimerFile(root, ""));
  }
}

TEST(LatencyTimer, ReadsOnlyANumber) {
  support::TempDir dir;
  EXPECT_EQ(ReadLatencyTimerMs(dir.Write("a", "1\n")), 1);
  EXPECT_EQ(ReadLatencyTimerMs(dir.Write("b", "255")), 255);
  EXPECT_FALSE(ReadLatencyTimerMs(dir.Write("c", "fast\n")));
  EXPECT_FALSE(ReadLatencyTimerMs(dir.Write("d", "")));
  EXPECT_FALSE(ReadLatencyTimerMs(dir / "missing"));
}

TEST(LatencyTimer, AdviceOnlyForATimerThatStaysAboveOneMillisecond) {
  const fs::path file = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
  const std::string advice =
      "The serial adapter holds every reply for up to 16 ms (its latency timer), which slows the "
      "upload; lower it with: echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
  struct Case {
    std::optional<int> found, now;
    std::string note;
    const char* why;
  };
  const Case cases[] = {
      {16, 16, advice, "the write was refused"},
      {16, std::nullopt, advice, "unreadable after the write"},
      {16, 1, "", "lowered"},
      {16, 0, "", "lowered below what was asked"},
      {1, 1, "", "already low"},
      {std::nullopt, std::nullopt, "", "no timer to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(LatencyTimerNote(c.found, c.now, file), c.note);
  }
}

// Guards against a note for a timer that could be lowered, and against the lowering missing
// the adapter behind a stable device name.
TEST(LatencyTimer, AWritableTimerIsLoweredWithoutANote) {
  support::TempDir dir;
  const fs::path root = MakeSysfs(dir, "ttyUSB0", Layout::kUsbSerialBus, "16\n");
  fs::create_directories(dir / "dev" / "serial" / "by-id");
  dir.Write("dev/ttyUSB0", "");
  const fs::path byId = dir / "dev" / "serial" / "by-id" / "usb-FTDI_FT232R-if00-port0";
  fs::create_symlink(dir / "dev" / "ttyUSB0", byId);

  EXPECT_EQ(AdapterLatencyNote(byId.string(), root), "");
  EXPECT_EQ(ReadLatencyTimerMs(root / "bus/usb-serial/devices/ttyUSB0/latency_timer"), 1);
  // A pseudo-terminal has no adapter behind it.
  EXPECT_EQ(AdapterLatencyNote("/dev/ptmx", root), "");
}

#else

// Under Wine there is no FTDI driver: the registry is read without a note or a failure.
TEST(LatencyTimer, FtdiRegistryWithoutTheDriverGivesNoNote) {
  EXPECT_EQ(AdapterLatencyNote("COM5"), "");
  EXPECT_EQ(AdapterLatencyNote("\\\\.\\COM12"), "");
  EXPECT_EQ(FtdiLatencyTimerAdvice(16, "COM5"),
            "The FTDI adapter on COM5 holds every reply for up to 16 ms (its latency timer), "
            "which slows the upload; set Latency Timer to 1 ms in Device Manager (the port's "
            "Properties, Port Settings, Advanced)");
}

#endif

}  // namespace
}  // namespace picupload::link
