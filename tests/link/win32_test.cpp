// What only Windows does: sharing modes on files, and the Win32 serial port's naming and refusal.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "image/hex_reader.h"
#include "link/serial_port.h"
#include "link/upload_log.h"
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
    try {
      table = image::ReadHexFile(path, true);
      FAIL() << "read while held for writing";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "I/O error 32");  // a sharing violation
    }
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
    try {
      log.Open(path);
      FAIL() << "opened while held";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "I/O error 32");
    }
  }
  // The log itself lets others read it during an upload, but not a second upload write it.
  UploadLog log;
  log.Open(path);
  log.Truncate();
  log.WriteLine("OK");
  HeldFile viewer(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  UploadLog second;
  try {
    second.Open(path);
    ADD_FAILURE() << "a second upload opened the log";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "I/O error 32");
  }
  log.Close();
}

TEST(Win32, LogThatIsTheHexFileIsRefusedAndLeftWhole) {
  TempDir dir;
  const auto hex = dir.Write("image.hex", ":00000001FF\n");
  UploadLog log;
  try {
    log.Open(hex, hex);
    ADD_FAILURE() << "opened the HEX file as the log";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "File access denied");
  }
  EXPECT_EQ(ReadText(hex), ":00000001FF\n");
}

TEST(Win32, PortWithNoDeviceFailsWithItsComName) {
  SystemClock clock;
  for (const auto& [port, name] : {std::pair{7, "COM7"}, std::pair{42, "\\\\.\\COM42"}}) {
    try {
      OpenComPort(port, false, {}, clock);
      ADD_FAILURE() << name << " opened";
    } catch (const PortOpenError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unable to open COM PORT #") + name + " !!");
    }
  }
}

}  // namespace
}  // namespace picupload::link
