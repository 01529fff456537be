// The window driven headless: dialogs replaced, uploads into the simulator over a pty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QThread>
#include <QTimer>

#include <deque>

#include "image/hex_reader.h"
#include "main/date_text.h"
#include "main/main.h"
#include "main/settings.h"
#include "picupload_version.h"
#include "sim/simulator.h"
#include "tests/main/window_fixture.h"
#include "tests/support/full_image.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace picupload::ui {
namespace {

using support::TempDir;
using testing::HasSubstr;

using namespace testing_support;

// The outcome box text of a successful upload; runs are judged by comparing the last message
// against it.
const QString kSuccess =
    QStringLiteral("Programmation complete and successful, please do OFF/ON cycle !!");

// Sets access and modification times alike, so a test controls the file date the window reads and
// compares.
void SetMtime(const QString& path, std::time_t when) {
  const utimbuf times{when, when};
  ASSERT_EQ(::utime(path.toStdString().c_str(), &times), 0);
}

// Red WindowText marks a value that differs from the previous run, as
// ColoursCompareWithThePreviousRun shows.
bool IsRed(const QLabel* label) {
  return label->palette().color(QPalette::WindowText) == QColor(Qt::red);
}

// Without an ini file the controls start at their defaults: COM 1, Bluetooth off, bootloader
// protection on, gauge hidden and the previous-file button disabled.
TEST(Window, FirstStartWithoutSettings) {
  TempDir dir;
  FakeDialogs dialogs;
  TMainForm w(dialogs, dir / "picupload");
  EXPECT_EQ(w.windowTitle(), "PIC 16F876A Vexilor");
  EXPECT_EQ(w.size(), QSize(244, 549));
  EXPECT_EQ(w.SpinEditCOM->value(), 1);
  EXPECT_FALSE(w.CheckBoxBlueTooth->isChecked());
  EXPECT_TRUE(w.CheckBoxEraseBL->isChecked());
  EXPECT_EQ(w.StatusPanel0->text(), "10/01/12");
  EXPECT_EQ(w.StatusPanel1->text(), "P.Quelbrin");
  EXPECT_EQ(w.StatusPanel1->toolTip(), "picupload " PICUPLOAD_VERSION);
  EXPECT_EQ(w.LabelAttemps->text(), "?");
  for (QLabel* label : {w.LabelDate, w.LabelCHK, w.LabelFilename}) EXPECT_EQ(label->text(), "-");
  EXPECT_TRUE(w.Gauge->isHidden());
  EXPECT_FALSE(w.ButtonGPprev->isEnabled());
  EXPECT_EQ(w.ButtonGO->text(), "GO !");
  EXPECT_EQ(w.Grid().Cell(0, 0), "");
  EXPECT_EQ(w.StringGridCode->model()->rowCount() + 1, 8193);
  // The dialog starts in the default folder.
  w.ButtonGOClick();
  EXPECT_EQ(dialogs.offeredDirs.at(0), "E:\\Projets\\Tarvosk\\Soft\\Pic\\progr\\");
  EXPECT_FALSE(std::filesystem::exists(dir / "picupload.ini"));  // a cancelled dialog saves nothing
}

// The window is shown and its labels filled with their widest texts before any geometry is
// measured, so a layout that fits only the startup texts fails here.
TEST(Window, EveryTextFitsItsControlAndNoControlsOverlap) {
  TempDir dir;
  FakeDialogs dialogs;
  TMainForm w(dialogs, dir / "picupload");
  w.show();
  // The longest texts the labels take in this locale.
  const QDateTime longest(QDate(2026, 9, 30), QTime(23, 59, 58));
  w.LabelDate->setText(FileDateText(longest, QLocale::system()));
  w.LabelDate->adjustSize();
  // "100/100" is the widest attempt counter and "0x27C000" a checksum longer than four hex digits.
  w.LabelAttemps->setText("100/100");
  w.LabelAttemps->adjustSize();
  w.LabelCHK->setText("0x27C000");
  w.LabelCHK->adjustSize();
  w.Gauge->show();
  const QRect client = w.rect();

  std::vector<std::pair<QString, QWidget*>> controls = {{"ButtonGO", w.ButtonGO},
                                                        {"ButtonGPprev", w.ButtonGPprev},
                                                        {"StringGridCode", w.StringGridCode},
                                                        {"Label4", w.Label4},
                                                        {"LabelAttemps", w.LabelAttemps},
                                                        {"CheckBoxEraseBL", w.CheckBoxEraseBL},
                                                        {"Gauge", w.Gauge},
                                                        {"Label2", w.Label2},
                                                        {"LabelDate", w.LabelDate},
                                                        {"Label3", w.Label3},
                                                        {"LabelCHK", w.LabelCHK},
                                                        {"Label5", w.Label5},
                                                        {"Label1", w.Label1},
                                                        {"SpinEditCOM", w.SpinEditCOM},
                                                        {"CheckBoxBlueTooth", w.CheckBoxBlueTooth},
                                                        {"StatusBar", w.StatusBar}};
  for (const auto& [name, widget] : controls) {
    EXPECT_TRUE(client.contains(widget->geometry())) << name.toStdString();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      // Measured without wrapping, so a label must be wide enough for its whole text on one line.
      const QSize needed = label->fontMetrics().size(0, label->text());
      EXPECT_LE(needed.width(), label->width()) << name.toStdString();
      EXPECT_LE(needed.height(), label->height()) << name.toStdString();
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
      EXPECT_LE(button->sizeHint().width(), button->width()) << name.toStdString();
    }
  }
  // j starts after i, so each of the 120 pairs among the 16 controls is checked once.
  for (std::size_t i = 0; i < controls.size(); ++i)
    for (std::size_t j = i + 1; j < controls.size(); ++j)
      EXPECT_FALSE(controls[i].second->geometry().intersects(controls[j].second->geometry()))
          << controls[i].first.toStdString() << " overlaps " << controls[j].first.toStdString();

  // The word-wrapped caption takes two lines and still fits.
  QLabel* caption = w.CheckBoxEraseBL->Caption();
  // At its own width the caption must fit its height yet need more than one font line, that is, it
  // wraps onto a second line.
  EXPECT_LE(caption->heightForWidth(caption->width()), caption->height());
  EXPECT_GT(caption->heightForWidth(caption->width()), caption->fontMetrics().height());
  EXPECT_LE(w.CheckBoxBlueTooth->sizeHint().width(), w.CheckBoxBlueTooth->width());
  // Two pixels of slack in height for the Bluetooth check box.
  EXPECT_LE(w.CheckBoxBlueTooth->sizeHint().height(), w.CheckBoxBlueTooth->height() + 2);
  // Status panels of 100 and 50 pixels that hold their texts.
  EXPECT_EQ(w.StatusPanel0->width(), 100);
  EXPECT_EQ(w.StatusPanel1->width(), 50);
  for (const QString& text : {QString("Ok, Bootloader detected !"), QString("10/01/12")})
    EXPECT_LE(w.StatusPanel0->fontMetrics().horizontalAdvance(text), 100) << text.toStdString();
  EXPECT_LE(w.StatusPanel1->fontMetrics().horizontalAdvance("P.Quelbrin"), 50);
  // Grid: two 64-pixel columns, 16-pixel rows.
  EXPECT_EQ(w.StringGridCode->columnWidth(0), 64);
  EXPECT_EQ(w.StringGridCode->columnWidth(1), 64);
  EXPECT_EQ(w.StringGridCode->rowHeight(0), 16);
  const QFontMetrics gridMetrics(w.StringGridCode->font());
  // The widest key-entry cell, a 127-word run at the top address, must leave 4 pixels of margin in
  // a 64-pixel column.
  EXPECT_LE(gridMetrics.horizontalAdvance("(127) 0x1FFF"), 64 - 4);
}

// Port=300 lies above the spin box's range and shows as 255; the ini's default path becomes the
// folder the file dialog offers.
TEST(Window, SettingsReachTheControlsAndAreSavedByARun) {
  WindowFixture f({}, "[COM]\nPort=300\n[BlueTooth]\nEnabled=0\n[Paths]\nDefault=/fw/\n");
  EXPECT_EQ(f.window->SpinEditCOM->value(), 255);
  f.window->SpinEditCOM->setValue(1);
  f.Go(f.Copy("blink.inhx32.hex"));
  EXPECT_EQ(f.dialogs.offeredDirs.at(0), "/fw/");
  f.Finish();
  // After the run the ini holds the chosen port, the folder of the chosen file with a trailing
  // slash, and COM1 mapped to the simulator's pty.
  const Settings saved = LoadSettings(f.dir / "picupload.ini");
  EXPECT_EQ(saved.PortCom, 1);
  EXPECT_EQ(saved.InitTialDir, f.dir.Path().string() + "/");
  EXPECT_EQ(LoadDeviceMap(f.dir / "picupload.ini").at(1), f.sim.SlavePath());
}

TEST(Window, FullRunUploadsTheImageAndReturnsToIdle) {
  WindowFixture f;
  QString statusAtBox, attemptsAtBox;
  bool gaugeAtBox = false;
  // Captured when the outcome box appears, before the window goes back to idle, so the run's last
  // status, attempt count and gauge can be checked.
  f.dialogs.onMessage = [&] {
    statusAtBox = f.window->StatusPanel0->text();
    attemptsAtBox = f.window->LabelAttemps->text();
    gaugeAtBox = f.window->Gauge->isVisible() || !f.window->Gauge->isHidden();
  };
  const QString file = f.Copy("blink.inhx32.hex");
  f.Go(file);
  EXPECT_TRUE(f.window->Running());
  EXPECT_EQ(f.window->ButtonGO->text(), "Cancel !");
  EXPECT_FALSE(f.window->Gauge->isHidden());
  EXPECT_TRUE(f.window->ButtonGPprev->isEnabled());
  f.Finish();
  EXPECT_EQ(f.dialogs.messages, std::vector<QString>{kSuccess});
  EXPECT_EQ(statusAtBox, "Ok, Bootloader detected !");
  EXPECT_EQ(attemptsAtBox, "1/100");
  EXPECT_TRUE(gaugeAtBox);
  // The idle caption after a run reads "Go !", unlike the "GO !" shown at startup.
  EXPECT_EQ(f.window->ButtonGO->text(), "Go !");
  EXPECT_EQ(f.window->StatusPanel0->text(), "");
  EXPECT_TRUE(f.window->Gauge->isHidden());
  EXPECT_EQ(f.window->LabelFilename->text(), "blink.inhx32.hex");

  image::CodeTable table;
  table = image::ReadHexFile(file.toStdString(), true);
  // Every table word must sit at its address in the simulator, and the written count equals the
  // table size, so no other address was written.
  ASSERT_TRUE(f.sim.WaitForSessions(1, std::chrono::seconds(3)));
  const auto memory = f.sim.Memory();
  for (const auto& e : table) EXPECT_EQ(memory[e.address], image::WordValue(e));
  EXPECT_EQ(f.sim.Written().count(), table.size());
  EXPECT_THAT(support::ReadText(f.dir / "test.log"), testing::EndsWith("OK\r\n"));

  // Again with the previous file.
  f.window->ButtonGPprevClick();
  f.Finish();
  EXPECT_EQ(f.dialogs.messages.size(), 2u);
}

// Row 0 holds the headers and row a + 1 shows address a; a key entry shows its word count before
// the address.
TEST(Window, GridListsKeyEntriesAndEmptiesRowsBetweenRuns) {
  WindowFixture f;
  f.Go(f.Copy("blink.inhx32.hex"));
  f.Finish();
  const CodeGridModel& grid = f.window->Grid();
  EXPECT_EQ(grid.Cell(0, 0), "  Address");
  EXPECT_EQ(grid.Cell(1, 0), "  Opcode");
  EXPECT_EQ(grid.Cell(0, 1), "(8) 0x0000");
  EXPECT_EQ(grid.Cell(1, 1), "  0x2805");
  // Rows 2 to 8 hold addresses 1 to 7 of the eight-word run at 0, listed without a count.
  for (int row = 2; row <= 8; ++row)
    EXPECT_EQ(grid.Cell(0, row), QString("  0x000%1").arg(row - 1));
  EXPECT_EQ(grid.Cell(1, 0x100 + 1), "  0x0782");
  EXPECT_EQ(grid.Cell(1, 0x1000), "");
  // After a smaller image, opcodes of the earlier run are emptied while the address column keeps
  // its text.
  f.Go(f.Copy("erasedtop.inhx32.hex"));
  f.Finish();
  EXPECT_EQ(grid.Cell(1, 0x100 + 1), "");
  EXPECT_EQ(grid.Cell(0, 0x100 + 1), "  0x0100");
  EXPECT_EQ(grid.Cell(0, 0x1F9E + 1), "(2) 0x1F9E");
}

// The confirmation is asked once per run, not once per word in 0x1FA0 to 0x1FFF; after No the grid
// is already filled but no checksum, no log and no upload.
TEST(Window, OverlapConfirmation) {
  // Protection off: asked once however many words lie in the region; No ends the run.
  WindowFixture f;
  f.window->CheckBoxEraseBL->setChecked(false);
  f.dialogs.confirmAnswer = false;
  f.Go(f.Copy("bootzone.inhx32.hex"));
  EXPECT_EQ(f.dialogs.confirms,
            std::vector<QString>{"Warning !! Code is overlapping boot loader code space address "
                                 ">= 0x1FA0 to 0x1FFF, proceed !"});
  EXPECT_FALSE(f.window->Running());
  EXPECT_EQ(f.window->Grid().Cell(1, 0x1FA0 + 1), "  0x3055");
  EXPECT_EQ(f.window->LabelCHK->text(), "-");
  EXPECT_TRUE(f.window->ButtonGPprev->isEnabled());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "test.log"));

  // Erased words only in the region ask too; Yes uploads them.
  f.dialogs.confirmAnswer = true;
  f.Go(f.Copy("erasedtop.inhx32.hex"));
  EXPECT_EQ(f.dialogs.confirms.size(), 2u);
  f.Finish();
  EXPECT_TRUE(f.sim.Written()[0x1FA0]);

  // Protection on: nothing asked, real code refused by the reader.
  f.window->CheckBoxEraseBL->setChecked(true);
  f.Go(f.Copy("bootzone.inhx32.hex"));
  EXPECT_EQ(f.dialogs.confirms.size(), 2u);
  ASSERT_EQ(f.dialogs.errors.size(), 1u);
  EXPECT_THAT(f.dialogs.errors[0].toStdString(), testing::StartsWith("Erreur fatale"));
  EXPECT_THAT(f.dialogs.errors[0].toStdString(), testing::EndsWith("programme !!"));
}

// Confirm opens a modal box, so a 10 ms timer started first finds the visible QMessageBox among
// the top-level widgets, records its caption, text and default button, then acts on it.
TEST(QtDialogs, ConfirmGoesOnOnlyForYes) {
  const QString question = QStringLiteral(
      "Warning !! Code is overlapping boot loader code space address >= 0x1FA0 to 0x1FFF, "
      "proceed !");
  const auto press = [](int key) {
    return [key](QMessageBox& box) {
      QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
      QCoreApplication::sendEvent(&box, &event);
    };
  };
  struct Case {
    const char* action;
    std::function<void(QMessageBox&)> act;
    bool goesOn;
  };
  // Enter takes the default button, Yes, and goes on; Esc and the close button both stop.
  const std::vector<Case> cases = {
      {"Enter, which takes the default", press(Qt::Key_Return), true},
      {"Esc", press(Qt::Key_Escape), false},
      {"the close button", [](QMessageBox& box) { box.close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    QString caption, text;
    bool yesIsDefault = false, found = false;
    // Timer firings that found no visible box.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible()) continue;
        timer.stop();
        found = true;
        caption = box->windowTitle();
        text = box->text();
        yesIsDefault = box->defaultButton() == box->button(QMessageBox::Yes);
        c.act(*box);
        return;
      }
      // Bounded: a box that never shows is closed, whatever it is, and the case fails below.
      if (++ticks == 500) {
        timer.stop();
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
      }
    });
    timer.start(10);
    QtDialogs dialogs;
    const bool goesOn = dialogs.Confirm(nullptr, question);
    ASSERT_TRUE(found) << "no confirmation box appeared";
    EXPECT_EQ(goesOn, c.goesOn);
    EXPECT_EQ(caption, "Confirm");
    EXPECT_EQ(text, question);
    EXPECT_TRUE(yesIsDefault);
  }
}

// Each image is checked before any confirmation, ini write or log; Pump(50) lets queued events run
// so a late outcome box would show up.
TEST(Window, NothingToSendIsAnErrorBeforeAnythingElse) {
  struct Case {
    const char* name;
    const char* hex;
    bool protect;
  };
  // In erased-boot.hex the Intel HEX byte address 0x3F40 is word 0x1FA0, holding the erased word
  // 0x3FFF.
  const std::vector<Case> cases = {
      {"empty.hex", ":00000001FF\n", true},
      {"empty-unprotected.hex", ":00000001FF\n", false},
      // Erased words in the bootloader region are accepted, and never sent while protected.
      {"erased-boot.hex", ":023F4000FF3F41\n:00000001FF\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFixture f;
    f.window->CheckBoxEraseBL->setChecked(c.protect);
    // Kept byte for byte, to show the refused file changed nothing in the settings.
    const std::string iniBefore = support::ReadText(f.dir / "picupload.ini");
    const QString file = Text(f.dir.Write(c.name, c.hex));
    f.Go(file);
    EXPECT_EQ(f.dialogs.errors,
              std::vector<QString>{file + " holds no program word to upload (0x0000 to 0x1FFF) !"});
    EXPECT_TRUE(f.dialogs.confirms.empty());
    EXPECT_FALSE(f.window->Running());
    EXPECT_FALSE(f.window->ButtonGPprev->isEnabled());
    EXPECT_EQ(f.window->LabelCHK->text(), "-");
    EXPECT_EQ(support::ReadText(f.dir / "picupload.ini"), iniBefore);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "test.log"));
    Pump(50);
    EXPECT_TRUE(f.dialogs.messages.empty());
  }
}

// The outcome box puts "File access denied" first and the worker's reason on the next line, ending
// with "nothing was sent".
TEST(Window, OutcomeBoxShowsTheWorkersDetailBelowTheOutcome) {
  struct Case {
    const char* fault;
    std::string hexName;
    bool logIsFifo;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a FIFO as the log", "blink.hex", true, "it is not a regular file"},
      // The worker is told which file it uploads, so the log cannot overwrite it.
      {"the HEX file as the log", "test.log", false, "it is the HEX file being uploaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    WindowFixture f;
    const auto log = f.dir / "test.log";
    if (c.logIsFifo) {
      // A FIFO in place of the log file, created before the run starts.
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    }
    const QString hex = CopyFixture(f.dir, "blink.inhx32.hex", c.hexName);
    const std::string hexBefore = support::ReadText(hex.toStdString());
    f.Go(hex);
    f.Finish();
    EXPECT_EQ(f.dialogs.messages,
              std::vector<QString>{"File access denied\nwhile creating the upload log " +
                                   Text(log) + ": " + c.why + "; nothing was sent"});
    EXPECT_EQ(support::ReadText(hex.toStdString()), hexBefore);
  }
}

TEST(Window, FifoChosenAsTheHexFileIsRefusedAtOnce) {
  WindowFixture f;
  const auto fifo = f.dir / "fw.hex";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The run must return within 2 seconds and before the helper's 3000 ms mark, so the window never
  // blocked waiting for a writer on the FIFO.
  const FifoRelease release(fifo, 3000);
  const auto start = std::chrono::steady_clock::now();
  f.Go(Text(fifo));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "reading the FIFO held the window";
  EXPECT_FALSE(release.Released()) << "the window waited for a FIFO writer";
  EXPECT_EQ(f.dialogs.errors, std::vector<QString>{Text(fifo) + " is not a regular file !"});
  EXPECT_EQ(f.window->LabelFilename->text(), "fw.hex");
  EXPECT_FALSE(f.window->Running());
  EXPECT_FALSE(f.window->ButtonGPprev->isEnabled());
}

// The first run has no previous one and shows both values red; an unchanged file repeated shows
// both black.
TEST(Window, ColoursCompareWithThePreviousRun) {
  WindowFixture f;
  const QString file = f.Copy("blink.inhx32.hex");
  SetMtime(file, 1700000000);
  f.Go(file);
  f.Finish();
  EXPECT_TRUE(IsRed(f.window->LabelCHK));
  EXPECT_TRUE(IsRed(f.window->LabelDate));
  f.window->ButtonGPprevClick();
  f.Finish();
  EXPECT_FALSE(IsRed(f.window->LabelCHK));
  EXPECT_FALSE(IsRed(f.window->LabelDate));
  // Written again one second later: the same two-second slot of a DOS date stays black.
  SetMtime(file, 1700000001);
  f.window->ButtonGPprevClick();
  f.Finish();
  EXPECT_FALSE(IsRed(f.window->LabelDate));
  // Ten seconds later is another DOS slot: the date turns red while the unchanged checksum stays
  // black.
  SetMtime(file, 1700000010);
  f.window->ButtonGPprevClick();
  f.Finish();
  EXPECT_TRUE(IsRed(f.window->LabelDate));
  EXPECT_FALSE(IsRed(f.window->LabelCHK));
  EXPECT_EQ(f.window->LabelCHK->text(), "0x0DFB");
}

TEST(Window, FailuresShowTheirTextAndLeaveTheWindowIdle) {
  WindowFixture f;
  // Rejected file: the name is already shown, nothing else changes.
  const QString bad = QString::fromStdString(f.dir.Write("bad.hex", ":0200000401\n").string());
  f.Go(bad);
  EXPECT_EQ(f.dialogs.errors.at(0), bad + " is not an HEX file at line : 1.");
  EXPECT_EQ(f.window->LabelFilename->text(), "bad.hex");
  EXPECT_FALSE(f.window->ButtonGPprev->isEnabled());
  EXPECT_FALSE(f.window->Running());

  // A date a DOS date-time cannot hold.
  const QString old = f.Copy("blink.inhx32.hex");
  // Before 1980, the first year a DOS date holds: the checksum is still computed, but the date
  // shows "-" and no run starts.
  SetMtime(old, 157766400);  // 1975
  f.Go(old);
  EXPECT_EQ(f.dialogs.errors.at(1), "Invalid argument to date encode.");
  EXPECT_EQ(f.window->LabelCHK->text(), "0x0DFB");
  EXPECT_EQ(f.window->LabelDate->text(), "-");
  EXPECT_FALSE(f.window->ButtonGPprev->isEnabled());
  EXPECT_FALSE(f.window->Running());

  // The settings cannot be written: no worker, not Running.
  FakeDialogs dialogs;
  TempDir dir;
  // The "gone" folder does not exist, so writing the ini fails and the run stops before any worker
  // starts.
  TMainForm w(dialogs, dir / "gone" / "picupload");
  dialogs.files.push_back(f.Copy("erasedtop.inhx32.hex"));
  w.ButtonGOClick();
  EXPECT_EQ(dialogs.errors.at(0),
            QString::fromStdString("Unable to write to " +
                                   (dir / "gone" / "picupload.ini").string() + "."));
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(w.ButtonGO->text(), "GO !");
  EXPECT_TRUE(w.Gauge->isHidden());
  EXPECT_FALSE(w.ButtonGPprev->isEnabled());
}

TEST(Window, CancelDuringDetection) {
  // answerOn = 0 leaves the simulator silent, so detection keeps retrying and the attempt counter
  // climbs.
  picboot::SimOptions silent;
  silent.answerOn = 0;
  WindowFixture f(silent);
  f.Go(f.Copy("blink.inhx32.hex"));
  while (f.window->LabelAttemps->text() != "3/100") Pump(20);
  // While running the button reads "Cancel !", so this click cancels rather than open a file
  // dialog.
  f.window->ButtonGOClick();  // "Cancel !"
  EXPECT_EQ(f.window->ButtonGO->text(), "Cancel !");
  f.Finish();
  EXPECT_EQ(f.dialogs.messages, std::vector<QString>{"Programmation has been canceled !"});
  EXPECT_EQ(f.window->ButtonGO->text(), "Go !");
  EXPECT_EQ(f.dialogs.files.size(), 0u);
}

// Closing must stop the worker within a second and show no outcome box afterwards; Pump(300) gives
// a late box time to appear.
TEST(Window, ClosingMidRunStopsTheWorker) {
  picboot::SimOptions silent;
  silent.answerOn = 0;
  WindowFixture f(silent);
  f.window->show();
  f.Go(f.Copy("blink.inhx32.hex"));
  while (f.window->LabelAttemps->text() != "2/100") Pump(20);
  const auto start = std::chrono::steady_clock::now();
  f.window->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(f.window->Running());
  Pump(300);
  EXPECT_TRUE(f.dialogs.messages.empty());
  // The port is free again: another program can open it.
  EXPECT_TRUE(f.sim.WaitForSessions(1, std::chrono::seconds(2)));
}

// Cycle 10 is the baseline, after caches have filled; by cycle 50 the descriptor count must match
// exactly and resident memory grow by under 4096 kB where that figure is meaningful.
TEST(Window, FiftyCyclesLeakNothing) {
  WindowFixture f;
  const QString file =
      QString::fromStdString(f.dir.Write("full.hex", support::FullMemoryHex(127)).string());
  int fdsAt10 = 0;
  long rssAt10 = 0;
  for (int cycle = 1; cycle <= 50; ++cycle) {
    f.Go(file);
    f.Finish();
    ASSERT_EQ(f.dialogs.messages.back(), kSuccess) << "cycle " << cycle;
    ASSERT_TRUE(f.sim.WaitForSessions(static_cast<std::size_t>(cycle), std::chrono::seconds(5)));
    if (cycle == 10) {
      fdsAt10 = support::OpenDescriptorCount();
      rssAt10 = support::ResidentKb();
    }
  }
  EXPECT_EQ(support::OpenDescriptorCount(), fdsAt10);
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(support::ResidentKb() - rssAt10, 4096) << "resident memory grew";
  }
  std::printf("window: 50 cycles, %d descriptors, resident %ld kB at cycle 10 and %ld kB at 50\n",
              fdsAt10, rssAt10, support::ResidentKb());
}

TEST(DateText, DosResolutionLocaleNamesAndRange) {
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  const QDateTime t(QDate(2026, 12, 16), QTime(9, 5, 7, 900));
  // DOS times keep even seconds: 09:05:07.900 becomes 09:05:06.
  EXPECT_EQ(DosDateTime(t).time(), QTime(9, 5, 6));
  EXPECT_EQ(FileDateText(DosDateTime(t), english), "Wednesday, 16. December 2026 09:05:06");
  const QLocale french(QLocale::French, QLocale::France);
  EXPECT_EQ(FileDateText(DosDateTime(t), french), "mercredi, 16. décembre 2026 09:05:06");
  EXPECT_EQ(TimeSeparator(QLocale(QLocale::Finnish, QLocale::Finland)), ".");
  // DOS dates run from 1980-01-01 to the end of 2107; a minute before or the first moment after
  // throws Error.
  EXPECT_THROW(DosDateTime(QDateTime(QDate(1979, 12, 31), QTime(23, 59))), Error);
  EXPECT_THROW(DosDateTime(QDateTime(QDate(2108, 1, 1), QTime(0, 0))), Error);
  EXPECT_NO_THROW(DosDateTime(QDateTime(QDate(1980, 1, 1), QTime(0, 0))));
  // The value counts days from 1899-12-30, so noon on 1899-12-31 is 1.5.
  EXPECT_EQ(DateTimeValue(QDateTime(QDate(1899, 12, 31), QTime(12, 0))), 1.5);
  EXPECT_EQ(GetFileDate("/nonexistent/x.hex"), std::nullopt);
}

// A period is appended only when the last character's code lies above '.': '2' and 'l' get one,
// while '!' and '.' do not.
TEST(ErrorBox, AppendsAPeriodAfterCharactersAboveIt) {
  EXPECT_EQ(ErrorBoxText("line : 12"), "line : 12.");
  EXPECT_EQ(ErrorBoxText("Disk full"), "Disk full.");
  EXPECT_EQ(ErrorBoxText("proceed !"), "proceed !");
  EXPECT_EQ(ErrorBoxText("done."), "done.");
  EXPECT_EQ(ErrorBoxText("?!"), "?!");
}

}  // namespace
}  // namespace picupload::ui

int main(int argc, char** argv) {
  // Without a display the offscreen platform is used, unless the environment already names one;
  // QApplication must exist before any widget is made.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
