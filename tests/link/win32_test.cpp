// What only Windows does: sharing modes on files, and the Win32 serial port's naming, refusal and
// closing.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/error.h"
#include "common/unique_handle.h"
#include "common/utf16.h"
#include "image/hex_reader.h"
#include "link/serial_port.h"
#include "link/upload_log.h"
#include "tests/support/expect_throw.h"
#include "tests/support/temp_dir.h"

namespace picupload::link {
namespace {

using support::ReadText;
using support::TempDir;

// Another handle on the file, as another program would hold it.
class HeldFile {
 public:
  HeldFile(const std::filesystem::path& path, DWORD access, DWORD share)
      : handle_(CreateFileW(path.c_str(), access, share, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_TRUE(handle_.Valid()) << "Win32 error " << GetLastError();
  }

 private:
  UniqueWin32Handle handle_;
};

TEST(Win32, HexFileHeldOpenForWritingCannotBeRead) {
  TempDir dir;
  const auto path = dir.Write("fw.hex", ":00000001FF\n");
  image::CodeTable table;
  {
    HeldFile writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    // A sharing violation.
    EXPECT_THROW_MSG(table = image::ReadHexFile(path, true), IoError, "I/O error 32");
  }
  // A reader that lets others read does not stand in the way.
  HeldFile reader(path, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NO_THROW(table = image::ReadHexFile(path, true));
}

TEST(Win32, LogHeldOpenWithoutSharingCannotBeCreated) {
  TempDir dir;
  const auto path = dir / "test.log";
  {
    HeldFile holder(path, GENERIC_READ, 0);
    UploadLog log;
    EXPECT_THROW_MSG(log.Open(path), IoError, "I/O error 32");
  }
  // The log itself lets others read it during an upload, but not a second upload write it.
  UploadLog log;
  log.Open(path);
  log.Truncate();
  log.WriteLine("OK");
  HeldFile viewer(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  UploadLog second;
  EXPECT_THROW_MSG(second.Open(path), LogRefused, "I/O error 32");
  log.Close();
  EXPECT_EQ(ReadText(path), "OK\r\n");
}

TEST(Win32, LogThatIsTheHexFileIsRefusedAndLeftWhole) {
  TempDir dir;
  const auto hex = dir.Write("image.hex", ":00000001FF\n");
  UploadLog log;
  EXPECT_THROW_MSG(log.Open(hex, hex), LogRefused, "File access denied");
  EXPECT_EQ(ReadText(hex), ":00000001FF\n");
}

TEST(Win32, PortWithNoDeviceFailsWithItsComName) {
  SystemClock clock;
  for (const auto& [port, name] : {std::pair{7, "COM7"}, std::pair{42, "\\\\.\\COM42"}})
    EXPECT_THROW_MSG(OpenComPort(port, false, {}, clock), PortOpenError,
                     std::string("Unable to open COM PORT #") + name + " !!");
}

// The port as another program sees it, between two uploads.
class OtherProgramsPort {
 public:
  explicit OtherProgramsPort(const std::string& device)
      : handle_(CreateFileW(Utf16(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr)) {
    EXPECT_TRUE(handle_.Valid()) << device << ": Win32 error " << GetLastError();
  }
  DCB State() const {
    DCB state{};
    state.DCBlength = sizeof state;
    EXPECT_TRUE(GetCommState(handle_.Get(), &state)) << "Win32 error " << GetLastError();
    return state;
  }
  void SetState(DCB state) {
    EXPECT_TRUE(SetCommState(handle_.Get(), &state)) << "Win32 error " << GetLastError();
  }

 private:
  UniqueWin32Handle handle_;
};

// A silent chip on a COM port (scripts/windows-test links one into the prefix): the upload's open
// and close leave the line as another program had set it.
TEST(Win32, PortIsLeftAsItWasFound) {
  const char* number = std::getenv("PICUPLOAD_TEST_SILENT_COM");
  if (number == nullptr) GTEST_SKIP() << "no simulator on a COM port";
  const int port = std::atoi(number);
  const std::string device = WindowsDeviceName(port);
  DCB before{};
  DCB found{};
  {
    OtherProgramsPort other(device);
    before = other.State();
    DCB set = before;
    set.BaudRate = CBR_9600;
    set.StopBits = TWOSTOPBITS;
    other.SetState(set);
    // What the driver kept of it.
    found = other.State();
    ASSERT_EQ(found.BaudRate, static_cast<DWORD>(CBR_9600));
  }
  SystemClock clock;
  auto opened = OpenComPort(port, false, {}, clock);
  EXPECT_NO_THROW(opened->DiscardInput());
  opened->Close();

  OtherProgramsPort other(device);
  const DCB after = other.State();
  EXPECT_EQ(after.BaudRate, found.BaudRate);
  EXPECT_EQ(after.ByteSize, found.ByteSize);
  EXPECT_EQ(after.Parity, found.Parity);
  EXPECT_EQ(after.StopBits, found.StopBits);
  other.SetState(before);
}

}  // namespace
}  // namespace picupload::link
