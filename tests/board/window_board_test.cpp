// The Qt window's own upload into the virtual board: the user's click on GO, the file given
// through the open-file dialog's seam, the form logic, the Qt worker host and the real serial
// port on the board's pseudo-terminal, against gpsim's chip running our bootloader. Only the
// dialogs are replaced; the chip's memory is read back from the board's dump.
#include <gtest/gtest.h>
#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <memory>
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

// The window, its settings file mapping port 1 to the board's device, and hello.hex offered by the
// open-file dialog.
struct WindowOnBoard {
  explicit WindowOnBoard(const std::vector<std::string>& boardOptions = {}) : board(boardOptions) {
    dir.Write("picupload.ini", "[Devices]\nCOM1=" + board.Device() + "\n");
    window = std::make_unique<MainWindow>(dialogs, dir / "picupload");
    window->show();
    dialogs.files.push_back(testing_support::CopyFixture(dir, "hello.inhx32.hex", "hello.hex"));
    dialogs.onMessage = [this] { statusAtBox = window->statusText->text(); };
  }
  // The user's click on GO, through the button's own signal, and the wait for its end.
  void ClickGo() {
    window->goButton->click();
    ASSERT_TRUE(window->WaitForIdle(30000)) << "the upload did not end in 30 s";
  }

  VirtualBoard board;
  TempDir dir;
  testing_support::FakeDialogs dialogs;
  std::unique_ptr<MainWindow> window;
  QString statusAtBox;
};

TEST(WindowOnTheBoard, ClickUploadsTheImageAndTheChipHoldsItWordForWord) {
  WindowOnBoard f;
  f.ClickGo();
  EXPECT_TRUE(f.dialogs.errors.empty()) << f.dialogs.errors.front().toStdString();
  EXPECT_EQ(f.dialogs.messages,
            std::vector<QString>{QString::fromUtf8(support::kSuccessBox) + "\n" + kHelloNote});
  EXPECT_EQ(f.statusAtBox, support::kDetectedStatus);
  EXPECT_EQ(f.window->statusText->text(), "Config not set");
  EXPECT_EQ(f.window->goButton->text(), "Go !");
  EXPECT_EQ(f.window->fileNameLabel->text(), "hello.hex");
  EXPECT_TRUE(support::ReadText(f.dir / "test.log").ends_with("OK\r\n"));

  // The program the window uploaded starts at the next reset and says so on its line.
  const std::string line = "Hello from the PIC16F876A\r\n";
  EXPECT_NE(f.board.ResetAndListen(line, 5s).find(line), std::string::npos) << f.board.Output();
  EXPECT_TRUE(support::SameWords(
      f.board.StopAndDump(),
      support::FreshBoardAfter(std::filesystem::path(PICUPLOAD_FIXTURES) / "hello.inhx32.hex")));
}

// A bit flipped on the line in the first frame: the chip refuses it, and the window says which
// frame failed, never that the upload succeeded; nothing of the image is in the chip.
TEST(WindowOnTheBoard, AFrameTheChipRefusesIsToldAndNothingIsClaimed) {
  WindowOnBoard f({"--line-noise", "5"});
  f.ClickGo();
  ASSERT_EQ(f.dialogs.messages.size(), 1u);
  EXPECT_TRUE(f.dialogs.messages[0].startsWith("Code Frame error at 0x0000 !!\n"))
      << f.dialogs.messages[0].toStdString();
  EXPECT_FALSE(f.dialogs.messages[0].contains(QString::fromUtf8(support::kSuccessBox)));
  support::ChipMemory expected = support::FreshBoard();
  for (unsigned word = 0; word < 4; ++word)
    expected[support::kAppBlock + word] = image::kErasedWord;  // the first poll's erase
  EXPECT_TRUE(support::SameWords(f.board.StopAndDump(), expected));
}

}  // namespace
}  // namespace picupload::ui
