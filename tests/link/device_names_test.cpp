#include <gtest/gtest.h>

#include "link/serial_port.h"

namespace picupload::link {
namespace {

TEST(DeviceNames, WindowsNamesSwitchToTheLongFormAtTen) {
  EXPECT_EQ(WindowsDeviceName(1), "COM1");
  EXPECT_EQ(WindowsDeviceName(9), "COM9");
  EXPECT_EQ(WindowsDeviceName(10), "\\\\.\\COM10");
  EXPECT_EQ(WindowsDeviceName(255), "\\\\.\\COM255");
}

TEST(DeviceNames, PosixNamesComeFromTheMappingElseTtyS) {
  const DeviceMap devices = {{3, "/dev/ttyUSB0"}, {4, ""}};
  EXPECT_EQ(PosixDeviceName(3, devices), "/dev/ttyUSB0");
  EXPECT_EQ(PosixDeviceName(4, devices), "/dev/ttyS3");
  EXPECT_EQ(PosixDeviceName(1, devices), "/dev/ttyS0");
  EXPECT_EQ(ComPortNumber("COM12"), 12);
  EXPECT_EQ(ComPortNumber("com3"), 3);
  EXPECT_EQ(ComPortNumber("COM0"), std::nullopt);
  EXPECT_EQ(ComPortNumber("COM256"), std::nullopt);
  EXPECT_EQ(ComPortNumber("LPT1"), std::nullopt);
  EXPECT_EQ(ComPortNumber("COM1x"), std::nullopt);
}

}  // namespace
}  // namespace picupload::link
