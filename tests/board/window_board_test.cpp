// The Qt window's own upload into the virtual board: the user's click on GO, the file given
// through the open-file dialog's seam, the form logic, the Qt worker host and the real serial
// port on the board's pseudo-terminal, against gpsim's chip running our bootloader. Only the
// dialogs are replaced; the chip's memory is read back from the board's dump.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <string>
#include <vector>

#include "qt/main_window.h"
#include "tests/board/board_process.h"
#include "tests/qt/window_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload::ui {
namespace {

using support::TempDir;
using support::VirtualBoard;
using namespace std::chrono_literals;

// hello.asm's configuration word, which the bootloader does not write: said with the outcome.
const QString kHelloNote = QString::fromStdString(
    "This file also holds the configuration word 0x2007 = 0x3F32, which this upload does not "
    "write: the bootloader writes program memory only (0x0000 to 0x1FFF), so the chip keeps what "
    "it has there. Set it with a programmer if it must change.");

TEST(WindowOnTheBoard, ClickUploadsTheImageAndTheChipHoldsItWordForWord) {
  VirtualBoard board;
  TempDir dir;
  dir.Write("picupload.ini", "[Devices]\nCOM1=" + board.Device() + "\n");
  testing_support::FakeDialogs dialogs;
  MainWindow window(dialogs, dir / "picupload");
  window.show();
  const QString hex = testing_support::CopyFixture(dir, "hello.inhx32.hex", "hello.hex");
  dialogs.files.push_back(hex);
  QString statusAtBox;
  dialogs.onMessage = [&] { statusAtBox = window.statusText->text(); };

  window.goButton->click();
  ASSERT_TRUE(window.WaitForIdle(30000)) << "the upload did not end in 30 s";

  EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front().toStdString();
  EXPECT_EQ(dialogs.messages,
            std::vector<QString>{QString::fromUtf8(support::kSuccessBox) + "\n" + kHelloNote});
  EXPECT_EQ(statusAtBox, support::kDetectedStatus);
  EXPECT_EQ(window.statusText->text(), "Config not set");
  EXPECT_EQ(window.goButton->text(), "Go !");
  EXPECT_EQ(window.fileNameLabel->text(), "hello.hex");
  EXPECT_TRUE(support::ReadText(dir / "test.log").ends_with("OK\r\n"));

  // The program the window uploaded starts at the next reset and says so on its line.
  const std::string line = "Hello from the PIC16F876A\r\n";
  EXPECT_NE(board.ResetAndListen(line, 5s).find(line), std::string::npos) << board.Output();
  EXPECT_TRUE(support::SameWords(
      board.StopAndDump(),
      support::FreshBoardAfter(std::filesystem::path(PICUPLOAD_FIXTURES) / "hello.inhx32.hex")));
}

}  // namespace
}  // namespace picupload::ui

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
