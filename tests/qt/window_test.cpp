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
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <deque>

#include "picupload_version.h"
#include "qt/locale_names.h"
#include "qt/main_window.h"
#include "settings/settings.h"
#include "sim/simulator.h"
#include "tests/qt/window_fixture.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/fixture_words.h"
#include "tests/support/full_image.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload::ui {
namespace {

using support::TempDir;
using testing::HasSubstr;

using namespace testing_support;

const QString kSuccess = QString::fromUtf8(support::kSuccessBox);

void SetMtime(const QString& path, std::time_t when) {
  const utimbuf times{when, when};
  ASSERT_EQ(::utime(path.toStdString().c_str(), &times), 0);
}

bool IsRed(const QLabel* label) {
  return label->palette().color(QPalette::WindowText) == QColor(Qt::red);
}

TEST(Window, FirstStartWithoutSettings) {
  TempDir dir;
  FakeDialogs dialogs;
  MainWindow w(dialogs, dir / "picupload");
  EXPECT_EQ(w.windowTitle(), "PIC 16F876A Vexilor");
  EXPECT_EQ(w.size(), QSize(244, 549));
  EXPECT_EQ(w.portSpin->value(), 1);
  EXPECT_FALSE(w.bluetoothBox->isChecked());
  EXPECT_TRUE(w.protectBootloaderBox->isChecked());
  EXPECT_EQ(w.statusText->text(), "10/01/12");
  EXPECT_EQ(w.signatureText->text(), "P.Quelbrin");
  EXPECT_EQ(w.signatureText->toolTip(), "picupload " PICUPLOAD_VERSION);
  EXPECT_EQ(w.attemptsLabel->text(), "?");
  for (QLabel* label : {w.dateLabel, w.checksumLabel, w.fileNameLabel})
    EXPECT_EQ(label->text(), "-");
  EXPECT_TRUE(w.progressGauge->isHidden());
  EXPECT_FALSE(w.previousFileButton->isEnabled());
  EXPECT_EQ(w.goButton->text(), "GO !");
  EXPECT_EQ(w.Grid().Cell(0, 0), "");
  EXPECT_EQ(w.codeGrid->model()->rowCount() + 1, 8193);
  // The dialog starts in the default folder.
  w.GoClicked();
  EXPECT_EQ(dialogs.offeredDirs.at(0), "E:\\Projets\\Tarvosk\\Soft\\Pic\\progr\\");
  EXPECT_FALSE(std::filesystem::exists(dir / "picupload.ini"));  // a cancelled dialog saves nothing
}

TEST(Window, EveryTextFitsItsControlAndNoControlsOverlap) {
  TempDir dir;
  FakeDialogs dialogs;
  MainWindow w(dialogs, dir / "picupload");
  w.show();
  // The longest texts the labels take in this locale.
  const window::LocalTime longest{2026, 9, 30, 23, 59, 58};
  w.dateLabel->setText(
      QString::fromStdString(window::FileDateText(longest, QtLocaleNames(QLocale::system()))));
  w.dateLabel->adjustSize();
  w.attemptsLabel->setText("100/100");
  w.attemptsLabel->adjustSize();
  w.checksumLabel->setText("0x27C000");
  w.checksumLabel->adjustSize();
  w.progressGauge->show();
  const QRect client = w.rect();

  std::vector<std::pair<QString, QWidget*>> controls = {
      {"goButton", w.goButton},
      {"previousFileButton", w.previousFileButton},
      {"codeGrid", w.codeGrid},
      {"attemptsCaption", w.attemptsCaption},
      {"attemptsLabel", w.attemptsLabel},
      {"protectBootloaderBox", w.protectBootloaderBox},
      {"progressGauge", w.progressGauge},
      {"dateCaption", w.dateCaption},
      {"dateLabel", w.dateLabel},
      {"checksumCaption", w.checksumCaption},
      {"checksumLabel", w.checksumLabel},
      {"fileNameCaption", w.fileNameCaption},
      {"portCaption", w.portCaption},
      {"portSpin", w.portSpin},
      {"choosePortButton", w.choosePortButton},
      {"bluetoothBox", w.bluetoothBox},
      {"statusBar", w.statusBar}};
  for (const auto& [name, widget] : controls) {
    EXPECT_TRUE(client.contains(widget->geometry())) << name.toStdString();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      const QSize needed = label->fontMetrics().size(0, label->text());
      EXPECT_LE(needed.width(), label->width()) << name.toStdString();
      EXPECT_LE(needed.height(), label->height()) << name.toStdString();
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
      EXPECT_LE(button->sizeHint().width(), button->width()) << name.toStdString();
    } else if (auto* tool = qobject_cast<QToolButton*>(widget)) {
      EXPECT_LE(tool->sizeHint().width(), tool->width()) << name.toStdString();
      EXPECT_LE(tool->sizeHint().height(), tool->height()) << name.toStdString();
    }
  }
  for (std::size_t i = 0; i < controls.size(); ++i)
    for (std::size_t j = i + 1; j < controls.size(); ++j)
      EXPECT_FALSE(controls[i].second->geometry().intersects(controls[j].second->geometry()))
          << controls[i].first.toStdString() << " overlaps " << controls[j].first.toStdString();

  // The word-wrapped caption takes two lines and still fits.
  QLabel* caption = w.protectBootloaderBox->Caption();
  EXPECT_LE(caption->heightForWidth(caption->width()), caption->height());
  EXPECT_GT(caption->heightForWidth(caption->width()), caption->fontMetrics().height());
  EXPECT_LE(w.bluetoothBox->sizeHint().width(), w.bluetoothBox->width());
  EXPECT_LE(w.bluetoothBox->sizeHint().height(), w.bluetoothBox->height() + 2);
  // Status panels of 100 and 50 pixels that hold their texts.
  EXPECT_EQ(w.statusText->width(), 100);
  EXPECT_EQ(w.signatureText->width(), 50);
  // The longest short note, of a file with every kind of word above program memory, and the
  // start of the line while polling, up to the port number.
  for (const QString& text :
       {QString("Ok, Bootloader detected !"), QString("10/01/12"),
        QString::fromStdString(image::UnwrittenWordsShortNote(support::kEveryKindBeyond)),
        QString("Reset the board (COM12")})
    EXPECT_LE(w.statusText->fontMetrics().horizontalAdvance(text), 100) << text.toStdString();
  EXPECT_LE(w.signatureText->fontMetrics().horizontalAdvance("P.Quelbrin"), 50);
  // Grid: two 64-pixel columns, 16-pixel rows.
  EXPECT_EQ(w.codeGrid->columnWidth(0), 64);
  EXPECT_EQ(w.codeGrid->columnWidth(1), 64);
  EXPECT_EQ(w.codeGrid->rowHeight(0), 16);
  const QFontMetrics gridMetrics(w.codeGrid->font());
  EXPECT_LE(gridMetrics.horizontalAdvance("(127) 0x1FFF"), 64 - 4);
}

TEST(Window, SettingsReachTheControlsAndAreSavedByARun) {
  WindowFixture f({}, "[COM]\nPort=300\n[BlueTooth]\nEnabled=0\n[Paths]\nDefault=/fw/\n");
  EXPECT_EQ(f.window->portSpin->value(), 255);
  f.window->portSpin->setValue(1);
  f.Go(f.Copy("blink.inhx32.hex"));
  EXPECT_EQ(f.dialogs.offeredDirs.at(0), "/fw/");
  f.Finish();
  const settings::Settings saved = settings::LoadSettings(f.dir / "picupload.ini");
  EXPECT_EQ(saved.port, 1);
  EXPECT_EQ(saved.initialFolder, f.dir.Path().string() + "/");
  EXPECT_EQ(settings::LoadDeviceMap(f.dir / "picupload.ini").at(1), f.sim.SlavePath());
}

// The "…" beside the number opens the chooser; the number's tooltip says what it opens.
TEST(Window, PortChooserButtonBesideTheNumber) {
  WindowFixture f;
  QToolButton* button = f.window->choosePortButton;
  EXPECT_EQ(button->text(), "\u2026");
  EXPECT_EQ(button->geometry(), QRect(127, 502, 24, 22));
  EXPECT_EQ(button->toolTip(), "Serial ports");
  const QString opens = QString::fromStdString("COM1 \u2192 " + f.sim.SlavePath());
  EXPECT_TRUE(f.window->portSpin->toolTip().startsWith(opens))
      << f.window->portSpin->toolTip().toStdString();
  button->click();
  ASSERT_EQ(f.dialogs.chooserCaptions.size(), 1u);
  EXPECT_TRUE(f.dialogs.chooserCaptions[0].startsWith(opens))
      << f.dialogs.chooserCaptions[0].toStdString();
  EXPECT_EQ(f.window->portSpin->value(), 1) << "a cancelled choice changed the number";
  // A stepped number refreshes the tooltip.
  f.window->portSpin->stepUp();
  EXPECT_TRUE(f.window->portSpin->toolTip().startsWith("COM2 \u2192 /dev/ttyS1, "))
      << f.window->portSpin->toolTip().toStdString();
}

TEST(Window, FullRunUploadsTheImageAndReturnsToIdle) {
  WindowFixture f;
  QString statusAtBox, attemptsAtBox;
  bool gaugeAtBox = false;
  f.dialogs.onMessage = [&] {
    statusAtBox = f.window->statusText->text();
    attemptsAtBox = f.window->attemptsLabel->text();
    gaugeAtBox = f.window->progressGauge->isVisible() || !f.window->progressGauge->isHidden();
  };
  const QString file = f.Copy("blink.inhx32.hex");
  f.Go(file);
  EXPECT_TRUE(f.window->Running());
  EXPECT_EQ(f.window->goButton->text(), "Cancel !");
  EXPECT_FALSE(f.window->progressGauge->isHidden());
  EXPECT_TRUE(f.window->previousFileButton->isEnabled());
  EXPECT_FALSE(f.window->choosePortButton->isEnabled());
  f.Finish();
  EXPECT_TRUE(f.window->choosePortButton->isEnabled());
  // blink.asm's configuration word and EEPROM bytes, not written: said with the outcome.
  EXPECT_EQ(
      f.dialogs.messages,
      std::vector<QString>{kSuccess + "\n" + QString::fromStdString(support::kBlinkNoteText)});
  EXPECT_EQ(statusAtBox, "Ok, Bootloader detected !");
  EXPECT_EQ(attemptsAtBox, "1/100");
  EXPECT_TRUE(gaugeAtBox);
  EXPECT_EQ(f.window->goButton->text(), "Go !");
  // And in the panel, in short, and whole in its tooltip.
  EXPECT_EQ(f.window->statusText->text(), "Config/EEPROM not set");
  EXPECT_EQ(f.window->statusText->toolTip(), QString::fromStdString(support::kBlinkNoteText));
  EXPECT_TRUE(f.window->progressGauge->isHidden());
  EXPECT_EQ(f.window->fileNameLabel->text(), "blink.inhx32.hex");

  // The chip holds blink.asm's words, encoded by hand, and nothing else.
  ASSERT_TRUE(f.sim.WaitForSessions(1, std::chrono::seconds(3)));
  EXPECT_TRUE(support::HoldsExactly(f.sim.Memory(), f.sim.Written(), support::kBlinkWords, true));
  EXPECT_THAT(support::ReadText(f.dir / "test.log"), testing::EndsWith("OK\r\n"));

  // Again with the previous file.
  f.window->PreviousFileClicked();
  f.Finish();
  EXPECT_EQ(f.dialogs.messages.size(), 2u);
}

TEST(Window, GridListsKeyEntriesAndEmptiesRowsBetweenRuns) {
  WindowFixture f;
  f.Go(f.Copy("blink.inhx32.hex"));
  f.Finish();
  const window::CodeGrid& grid = f.window->Grid();
  EXPECT_EQ(grid.Cell(0, 0), "  Address");
  EXPECT_EQ(grid.Cell(1, 0), "  Opcode");
  EXPECT_EQ(grid.Cell(0, 1), "(8) 0x0000");
  EXPECT_EQ(grid.Cell(1, 1), "  0x2805");
  for (int row = 2; row <= 8; ++row)
    EXPECT_EQ(grid.Cell(0, row), "  0x000" + std::to_string(row - 1));
  EXPECT_EQ(grid.Cell(1, 0x100 + 1), "  0x0782");
  EXPECT_EQ(grid.Cell(1, 0x1000), "");
  f.Go(f.Copy("erasedtop.inhx32.hex"));
  f.Finish();
  EXPECT_EQ(grid.Cell(1, 0x100 + 1), "");
  EXPECT_EQ(grid.Cell(0, 0x100 + 1), "  0x0100");
  EXPECT_EQ(grid.Cell(0, 0x1F9E + 1), "(2) 0x1F9E");
}

TEST(Window, OverlapConfirmation) {
  // Protection off: asked once however many words lie in the region; No ends the run.
  WindowFixture f;
  f.window->protectBootloaderBox->setChecked(false);
  f.dialogs.confirmAnswer = false;
  f.Go(f.Copy("bootzone.inhx32.hex"));
  EXPECT_EQ(f.dialogs.confirms,
            std::vector<QString>{"Warning !! Code is overlapping boot loader code space address "
                                 ">= 0x1FA0 to 0x1FFF, proceed !"});
  EXPECT_FALSE(f.window->Running());
  EXPECT_EQ(f.window->Grid().Cell(1, 0x1FA0 + 1), "  0x3055");
  EXPECT_EQ(f.window->checksumLabel->text(), "-");
  EXPECT_TRUE(f.window->previousFileButton->isEnabled());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "test.log"));

  // Erased words only in the region ask too; Yes uploads them.
  f.dialogs.confirmAnswer = true;
  f.Go(f.Copy("erasedtop.inhx32.hex"));
  EXPECT_EQ(f.dialogs.confirms.size(), 2u);
  f.Finish();
  EXPECT_TRUE(f.sim.Written()[0x1FA0]);

  // Protection on: nothing asked, real code refused by the reader.
  f.window->protectBootloaderBox->setChecked(true);
  f.Go(f.Copy("bootzone.inhx32.hex"));
  EXPECT_EQ(f.dialogs.confirms.size(), 2u);
  ASSERT_EQ(f.dialogs.errors.size(), 1u);
  EXPECT_THAT(f.dialogs.errors[0].toStdString(), testing::StartsWith("Erreur fatale"));
  // The exact refusal, then what it means and what to do.
  EXPECT_THAT(f.dialogs.errors[0].toStdString(),
              testing::HasSubstr("programme !!\nThe file has code at 0x1FA3, inside the "
                                 "bootloader's region"));
  EXPECT_THAT(f.dialogs.errors[0].toStdString(), testing::EndsWith("below 0x1FA0."));
}

// An outcome box that closed at once under a key held down since before it appeared would go
// unread: only a key pressed while it is up closes it.
TEST(QtDialogs, AKeyHeldFromBeforeTheBoxDoesNotCloseIt) {
  bool openAfterRepeats = false, closedByPress = false, found = false;
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) {
      if (++ticks == 500) timer.stop();
      return;
    }
    timer.stop();
    found = true;
    QWidget* focused = box->focusWidget() != nullptr ? box->focusWidget() : box;
    for (int i = 0; i < 3; ++i) {
      QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
      QCoreApplication::sendEvent(focused, &repeat);
    }
    QCoreApplication::processEvents();
    openAfterRepeats = box->isVisible();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(focused, &press);
    closedByPress = !box->isVisible();
    // Bounded: whatever the keys did, the box goes, so the test ends.
    QTimer::singleShot(100, box, [box] { box->close(); });
  });
  timer.start(10);
  QtDialogs dialogs;
  dialogs.ShowMessage(nullptr, QString::fromUtf8(support::kSuccessBox));
  ASSERT_TRUE(found) << "no box appeared";
  EXPECT_TRUE(openAfterRepeats) << "the repeats of a held key closed the box";
  EXPECT_TRUE(closedByPress) << "a key pressed anew did not close the box";
}

// The arrows still repeat while a box runs: holding Down moves through the chooser's list, from
// the row selected at first.
TEST(QtDialogs, AHeldArrowStillMovesThroughTheChoosersList) {
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    auto* list = dialog != nullptr ? dialog->findChild<QListWidget*>() : nullptr;
    if (list == nullptr || !dialog->isVisible()) {
      if (++ticks == 500) timer.stop();
      return;
    }
    timer.stop();
    for (const bool repeat : {false, true, true}) {
      QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), repeat);
      QCoreApplication::sendEvent(list, &down);
    }
    QTimer::singleShot(0, dialog, [dialog] {
      auto* box = qobject_cast<QDialog*>(dialog);
      if (box != nullptr) box->accept();
    });
  });
  timer.start(10);
  QtDialogs dialogs;
  const std::optional<int> chosen =
      dialogs.ChoosePort(nullptr, "ports", {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}, 1);
  EXPECT_EQ(chosen, std::optional<int>(4))
      << "the repeats of a held arrow were dropped, or the list did not start at row 1";
}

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
  // A key held down since before the box appeared sends only repeats, to the default button.
  const auto held = [](QMessageBox& box) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(box.defaultButton(), &repeat);
    if (!box.isVisible()) return;
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&box, &escape);
  };
  const std::vector<Case> cases = {
      {"Enter, which takes the default", press(Qt::Key_Return), true},
      {"a held Enter's repeats, then Esc while the box is still up", held, false},
      {"Esc", press(Qt::Key_Escape), false},
      {"the close button", [](QMessageBox& box) { box.close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    QString caption, text;
    bool yesIsDefault = false, found = false;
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

TEST(Window, NothingToSendIsAnErrorBeforeAnythingElse) {
  struct Case {
    const char* name;
    const char* hex;
    bool protect;
  };
  const std::vector<Case> cases = {
      {"empty.hex", ":00000001FF\n", true},
      {"empty-unprotected.hex", ":00000001FF\n", false},
      // Erased words in the bootloader region are accepted, and never sent while protected.
      {"erased-boot.hex", ":023F4000FF3F41\n:00000001FF\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFixture f;
    f.window->protectBootloaderBox->setChecked(c.protect);
    const std::string iniBefore = support::ReadText(f.dir / "picupload.ini");
    const QString file = Text(f.dir.Write(c.name, c.hex));
    f.Go(file);
    EXPECT_EQ(f.dialogs.errors,
              std::vector<QString>{file + " holds no program word to upload (0x0000 to 0x1FFF) !"});
    EXPECT_TRUE(f.dialogs.confirms.empty());
    EXPECT_FALSE(f.window->Running());
    EXPECT_FALSE(f.window->previousFileButton->isEnabled());
    EXPECT_EQ(f.window->checksumLabel->text(), "-");
    EXPECT_EQ(support::ReadText(f.dir / "picupload.ini"), iniBefore);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "test.log"));
    Pump(50);
    EXPECT_TRUE(f.dialogs.messages.empty());
  }
}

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
  const FifoRelease release(fifo, 3000);
  const auto start = std::chrono::steady_clock::now();
  f.Go(Text(fifo));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "reading the FIFO held the window";
  EXPECT_FALSE(release.Released()) << "the window waited for a FIFO writer";
  EXPECT_EQ(f.dialogs.errors, std::vector<QString>{Text(fifo) + " is not a regular file !"});
  EXPECT_EQ(f.window->fileNameLabel->text(), "fw.hex");
  EXPECT_FALSE(f.window->Running());
  EXPECT_FALSE(f.window->previousFileButton->isEnabled());
}

// A colour change once replaced the labels' font with a larger one and cut the date short.
void ExpectWindowFontAndWholeText(const MainWindow& window, const QLabel* label) {
  EXPECT_EQ(label->font().toString().toStdString(), window.font().toString().toStdString());
  EXPECT_LE(label->fontMetrics().size(0, label->text()).width(), label->width())
      << label->text().toStdString();
}

TEST(Window, ColoursCompareWithThePreviousRun) {
  WindowFixture f;
  const QString file = f.Copy("blink.inhx32.hex");
  SetMtime(file, 1700000000);
  f.Go(file);
  f.Finish();
  EXPECT_TRUE(IsRed(f.window->checksumLabel));
  EXPECT_TRUE(IsRed(f.window->dateLabel));
  f.window->PreviousFileClicked();
  f.Finish();
  EXPECT_FALSE(IsRed(f.window->checksumLabel));
  EXPECT_FALSE(IsRed(f.window->dateLabel));
  for (const QLabel* label : {f.window->dateLabel, f.window->checksumLabel})
    ExpectWindowFontAndWholeText(*f.window, label);
  // Written again one second later: the same two-second slot of a DOS date stays black.
  SetMtime(file, 1700000001);
  f.window->PreviousFileClicked();
  f.Finish();
  EXPECT_FALSE(IsRed(f.window->dateLabel));
  SetMtime(file, 1700000010);
  f.window->PreviousFileClicked();
  f.Finish();
  EXPECT_TRUE(IsRed(f.window->dateLabel));
  EXPECT_FALSE(IsRed(f.window->checksumLabel));
  EXPECT_EQ(f.window->checksumLabel->text(), "0x0DFB");
}

TEST(Window, FailuresShowTheirTextAndLeaveTheWindowIdle) {
  WindowFixture f;
  // Rejected file: the name is already shown, nothing else changes.
  const QString bad = QString::fromStdString(f.dir.Write("bad.hex", ":0200000401\n").string());
  f.Go(bad);
  EXPECT_EQ(f.dialogs.errors.at(0), bad + " is not an HEX file at line : 1.");
  EXPECT_EQ(f.window->fileNameLabel->text(), "bad.hex");
  EXPECT_FALSE(f.window->previousFileButton->isEnabled());
  EXPECT_FALSE(f.window->Running());

  // A date a DOS date-time cannot hold.
  const QString old = f.Copy("blink.inhx32.hex");
  SetMtime(old, 157766400);  // 1975
  f.Go(old);
  EXPECT_EQ(f.dialogs.errors.at(1), "Invalid argument to date encode.");
  EXPECT_EQ(f.window->checksumLabel->text(), "0x0DFB");
  EXPECT_EQ(f.window->dateLabel->text(), "-");
  EXPECT_FALSE(f.window->previousFileButton->isEnabled());
  EXPECT_FALSE(f.window->Running());

  // The settings cannot be written: no worker, not Running. A program whose folder is gone is
  // no portable copy: its settings go to the XDG folder, which cannot be made under a file.
  FakeDialogs dialogs;
  TempDir dir;
  const support::ScopedEnvironment config("XDG_CONFIG_HOME", dir.Write("config", "").string());
  const support::ScopedEnvironment state("XDG_STATE_HOME", (dir / "state").string());
  MainWindow w(dialogs, dir / "gone" / "picupload");
  dialogs.files.push_back(f.Copy("erasedtop.inhx32.hex"));
  w.GoClicked();
  EXPECT_EQ(dialogs.errors.at(0),
            QString::fromStdString("cannot create the folder " +
                                   (dir / "config" / "picupload").string() + ": Not a directory."));
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(w.goButton->text(), "GO !");
  EXPECT_TRUE(w.progressGauge->isHidden());
  EXPECT_FALSE(w.previousFileButton->isEnabled());
}

TEST(Window, CancelDuringDetection) {
  picboot::SimOptions silent;
  silent.answerOn = 0;
  WindowFixture f(silent);
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(PumpUntil([&] { return f.window->attemptsLabel->text() == "3/100"; }, 10000))
      << "the attempts label never reached 3/100; it reads "
      << f.window->attemptsLabel->text().toStdString();
  f.window->GoClicked();  // "Cancel !"
  EXPECT_EQ(f.window->goButton->text(), "Cancel !");
  f.Finish();
  EXPECT_EQ(f.dialogs.messages, std::vector<QString>{"Programmation has been canceled !"});
  EXPECT_EQ(f.window->goButton->text(), "Go !");
  EXPECT_EQ(f.dialogs.files.size(), 0u);
}

TEST(Window, ClosingMidRunStopsTheWorker) {
  picboot::SimOptions silent;
  silent.answerOn = 0;
  WindowFixture f(silent);
  f.window->show();
  f.Go(f.Copy("blink.inhx32.hex"));
  ASSERT_TRUE(PumpUntil([&] { return f.window->attemptsLabel->text() == "2/100"; }, 10000))
      << "the attempts label never reached 2/100; it reads "
      << f.window->attemptsLabel->text().toStdString();
  const auto start = std::chrono::steady_clock::now();
  f.window->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(f.window->Running());
  // close() has joined the worker: what it left queued is delivered now, and must show nothing.
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(f.dialogs.messages.empty());
  // The port is free again: another program can open it.
  EXPECT_TRUE(f.sim.WaitForSessions(1, std::chrono::seconds(2)));
}

// Fifty runs of the full image, each with its box, on five windows side by side, ten each: a
// run spends nearly all its time in the worker's own waits on the real port (the quiet line
// after the answer and after the last frame), so windows at once keep the count of runs without
// adding up their waits. Descriptors and memory are measured after the tenth run and the last.
TEST(Window, FiftyCyclesLeakNothing) {
  constexpr int kWindows = 5;
  constexpr int kRounds = 10;
  std::vector<std::unique_ptr<WindowFixture>> windows;
  std::vector<QString> files;
  for (int w = 0; w < kWindows; ++w) {
    windows.push_back(std::make_unique<WindowFixture>());
    files.push_back(QString::fromStdString(
        windows.back()->dir.Write("full.hex", support::FullMemoryHex(127)).string()));
  }
  int fdsAt10 = 0;
  long rssAt10 = 0;
  for (int round = 1; round <= kRounds; ++round) {
    for (int w = 0; w < kWindows; ++w)
      windows[static_cast<std::size_t>(w)]->Go(files[static_cast<std::size_t>(w)]);
    for (int w = 0; w < kWindows; ++w) {
      WindowFixture& f = *windows[static_cast<std::size_t>(w)];
      const int cycle = (round - 1) * kWindows + w + 1;
      f.Finish();
      ASSERT_EQ(f.dialogs.messages.size(), static_cast<std::size_t>(round)) << "cycle " << cycle;
      ASSERT_EQ(f.dialogs.messages.back(), kSuccess) << "cycle " << cycle;
      ASSERT_TRUE(f.sim.WaitForSessions(static_cast<std::size_t>(round), std::chrono::seconds(5)));
    }
    if (round * kWindows == 10) {
      fdsAt10 = support::OpenDescriptorCount();
      rssAt10 = support::ResidentKb();
    }
  }
  EXPECT_EQ(support::OpenDescriptorCount(), fdsAt10);
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(support::ResidentKb() - rssAt10, 4096) << "resident memory grew";
  }
  std::printf(
      "window: %d cycles on %d windows, %d descriptors, resident %ld kB at cycle 10 and "
      "%ld kB at %d\n",
      kWindows * kRounds, kWindows, fdsAt10, rssAt10, support::ResidentKb(), kWindows * kRounds);
}

// The day and month names and the time separator come from Qt's locale; the date's format is
// the form logic's (tests/window).
TEST(LocaleNames, QtNamesInTheFileDate) {
  const window::LocalTime t{2026, 12, 16, 9, 5, 6};
  EXPECT_EQ(
      window::FileDateText(t, QtLocaleNames(QLocale(QLocale::English, QLocale::UnitedStates))),
      "Wednesday, 16. December 2026 09:05:06");
  EXPECT_EQ(window::FileDateText(t, QtLocaleNames(QLocale(QLocale::French, QLocale::France))),
            "mercredi, 16. d\u00e9cembre 2026 09:05:06");
  EXPECT_EQ(TimeSeparator(QLocale(QLocale::Finnish, QLocale::Finland)), ".");
  EXPECT_EQ(QtLocaleNames(QLocale(QLocale::English, QLocale::UnitedStates)).days[0], "Sunday");
}

}  // namespace
}  // namespace picupload::ui
