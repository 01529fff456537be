// What only Windows does: sharing modes on files, and the Win32 serial port's naming and refusal.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/error.h"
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
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  ~HeldFile() { CloseHandle(handle_); }

 private:
  HANDLE handle_;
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

}  // namespace
}  // namespace picupload::link
