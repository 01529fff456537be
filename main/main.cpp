/*
 * Builds the fixed-size window with every control at a fixed pixel position, loads the saved port,
 * Bluetooth flag and folder, and drives one upload at a time. GO picks a HEX file, or the second
 * button reuses the last one. The file is then read and checked, listed in the grid, its checksum
 * and date shown (red when they differ from the previous run's), the settings saved, and the
 * programming worker started. The worker reports through events posted to the window: status text,
 * progress and end, all dispatched in event(). The end event returns the window to idle and
 * destroys the worker. While a run lasts, both buttons request cancellation instead. Closing the
 * window abandons the host and waits for the worker.
 */
#include "main/main.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QThread>
#include <QTimer>

#include "common/error.h"
#include "image/hex_reader.h"
#include "image/hex_text.h"
#include "link/upload_frames.h"
#include "main/date_text.h"
#include "main/settings.h"
#include "picupload_version.h"

namespace picupload::ui {

namespace {

// "MS Sans Serif" 8 pt (11 pixels) where it exists; elsewhere a narrow face of the same height,
// so the window's texts fit its rectangles.
QFont WindowFont() {
  // The candidates are tried in order and the first installed family wins; when none is installed,
  // the application font is used at the same 11-pixel size.
  const QStringList families = QFontDatabase::families();
  for (const char* name :
       {"MS Sans Serif", "Liberation Sans Narrow", "DejaVu Sans Condensed", "Arial Narrow"}) {
    if (families.contains(QString::fromLatin1(name))) {
      QFont font(QString::fromLatin1(name));
      font.setPixelSize(11);
      return font;
    }
  }
  QFont font = QApplication::font();
  font.setPixelSize(11);
  return font;
}

// One pixel smaller, for the few rectangles the window font overfills.
QFont CompactFont(QFont font) {
  // Takes the font by value, so the caller's font is untouched; the 11-pixel window font gives 10
  // pixels.
  font.setPixelSize(font.pixelSize() - 1);
  return font;
}

// Only a position is given, so adjustSize sizes the label to its text.
QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->move(x, y);
  label->adjustSize();
  return label;
}

// Resizes after each new text, so a longer caption than the previous one is not clipped to the old
// width.
void SetCaption(QLabel* label, const QString& text) {
  label->setText(text);
  label->adjustSize();
}

// Red marks a value that differs from the one shown for the previous run; black otherwise.
void SetRed(QLabel* label, bool red) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, red ? QColor(Qt::red) : QColor(Qt::black));
  label->setPalette(palette);
}

std::filesystem::path FsPath(const QString& path) {
  // Goes through UTF-16 rather than an 8-bit encoding, so every character of the name reaches the
  // filesystem path.
  return std::filesystem::path(path.toStdU16String());
}

// The worker's outcome box, with the worker's detail line below the outcome when it has one.
class OutcomeDialogs final : public Dialogs {
 public:
  // Forwards everything to the wrapped dialogs; only ShowMessage changes the text.
  OutcomeDialogs(Dialogs& dialogs, std::function<std::string()> detail)
      : dialogs_(dialogs), detail_(std::move(detail)) {}
  std::optional<QString> OpenHexFile(QWidget* parent, const QString& initialDir) override {
    return dialogs_.OpenHexFile(parent, initialDir);
  }
  void ShowMessage(QWidget* parent, const QString& text) override {
    // The detail is fetched when the box is shown, not when this object is built. An empty detail
    // leaves the text as is; "Done" with detail "port 3" shows "Done\nport 3".
    const std::string detail = detail_();
    dialogs_.ShowMessage(
        parent, detail.empty() ? text : text + QLatin1Char('\n') + QString::fromStdString(detail));
  }
  bool Confirm(QWidget* parent, const QString& text) override {
    return dialogs_.Confirm(parent, text);
  }
  void ShowError(QWidget* parent, const QString& text) override {
    dialogs_.ShowError(parent, text);
  }

 private:
  Dialogs& dialogs_;
  std::function<std::string()> detail_;
};

}  // namespace

// The check box and its label are separate children placed by the caller; the focus proxy makes
// focusing this widget focus the box itself.
WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent)
    : QWidget(parent), box_(new QCheckBox(this)), caption_(new QLabel(text, this)) {
  caption_->setWordWrap(true);
  setFocusProxy(box_);
}

bool WrappingCheckBox::isChecked() const {
  return box_->isChecked();
}
void WrappingCheckBox::setChecked(bool checked) {
  box_->setChecked(checked);
}

void WrappingCheckBox::mousePressEvent(QMouseEvent* event) {
  // A press that reaches this widget rather than the check box toggles the box and focuses it, so
  // the caption behaves like a plain check box's text.
  box_->toggle();
  box_->setFocus();
  QWidget::mousePressEvent(event);
}

// outcomeDialogs_ is declared before host_ in the class, so it exists when host_ is given a
// reference to it.
TMainForm::TMainForm(Dialogs& dialogs, std::filesystem::path executable, QWidget* parent)
    : QWidget(parent),
      dialogs_(dialogs),
      // Read on the UI thread while the worker waits in its end handler, its detail final.
      outcomeDialogs_(std::make_unique<OutcomeDialogs>(
          dialogs,
          [this] {
            // Looks at the worker only when the box is about to show, giving an empty detail when
            // no worker exists.
            return ComProgrammeThread ? ComProgrammeThread->ErrorDetail() : std::string();
          })),
      executable_(std::move(executable)),
      host_(this, *outcomeDialogs_),
      attemptsLabel_(nullptr) {
  setWindowTitle(QStringLiteral("PIC 16F876A Vexilor"));
  setFont(WindowFont());
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  // Fixed size, so the absolute geometries below never need to follow a resize.
  setFixedSize(244, 549);

  ButtonGO = new QPushButton(QStringLiteral("GO !"), this);
  ButtonGO->setGeometry(28, 8, 157, 25);
  ButtonGPprev = new QPushButton(QStringLiteral("GO with previous file !"), this);
  ButtonGPprev->setGeometry(27, 39, 157, 25);
  // Stays disabled until GO has started a file, since FilePrevious is empty before then.
  ButtonGPprev->setEnabled(false);

  StringGridCode = new QTableView(this);
  StringGridCode->setGeometry(27, 68, 163, 295);
  StringGridCode->setModel(&grid_);
  StringGridCode->verticalHeader()->hide();
  // Together with the two lines below, this fixes every row at 16 pixels, matching the 16-pixel
  // header.
  StringGridCode->verticalHeader()->setDefaultSectionSize(16);
  StringGridCode->verticalHeader()->setMinimumSectionSize(16);
  StringGridCode->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  StringGridCode->horizontalHeader()->setFixedHeight(16);
  StringGridCode->horizontalHeader()->setDefaultSectionSize(64);
  StringGridCode->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  StringGridCode->horizontalHeader()->setHighlightSections(false);
  StringGridCode->setShowGrid(true);
  StringGridCode->setWordWrap(false);
  // The listing is read-only; selection still allows copying a contiguous block.
  StringGridCode->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGridCode->setSelectionMode(QAbstractItemView::ContiguousSelection);
  StringGridCode->setSelectionBehavior(QAbstractItemView::SelectItems);
  StringGridCode->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  StringGridCode->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  Label4 = MakeLabel(this, QStringLiteral("Boot loader attempts :"), 28, 366);
  LabelAttemps = MakeLabel(this, QStringLiteral("?"), 137, 366);
  // Rebuilt around the label now that it exists. The worker is later given this member's address,
  // not the label's.
  attemptsLabel_ = QtTextLabel(LabelAttemps);

  CheckBoxEraseBL = new WrappingCheckBox(
      QStringLiteral("Do not erase bootloader address space (0x1FA0 to 0x1FFF)"), this);
  CheckBoxEraseBL->setGeometry(8, 388, 213, 25);
  CheckBoxEraseBL->Box()->setGeometry(0, 0, 16, 25);
  CheckBoxEraseBL->Caption()->setGeometry(18, 0, 213 - 18, 25);
  CheckBoxEraseBL->Caption()->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Protection is on at start-up; FormCreate does not change it.
  CheckBoxEraseBL->setChecked(true);
  // Two lines of the window font are one pixel too tall for the box's 25 pixels.
  CheckBoxEraseBL->Caption()->setFont(CompactFont(font()));

  Gauge = new QProgressBar(this);
  Gauge->setGeometry(8, 420, 228, 21);
  Gauge->setRange(0, 100);
  Gauge->setValue(0);
  Gauge->setTextVisible(true);
  Gauge->setAlignment(Qt::AlignCenter);
  // Hidden until a run starts and hidden again by HandleEnd.
  Gauge->hide();

  Label2 = MakeLabel(this, QStringLiteral("File date :"), 9, 447);
  LabelDate = MakeLabel(this, QStringLiteral("-"), 60, 447);
  Label3 = MakeLabel(this, QStringLiteral("Checksum :"), 9, 464);
  LabelCHK = MakeLabel(this, QStringLiteral("-"), 72, 464);
  Label5 = MakeLabel(this, QStringLiteral("File name :"), 8, 481);
  LabelFilename = MakeLabel(this, QStringLiteral("-"), 65, 481);
  Label1 = MakeLabel(this, QStringLiteral("PORT COM : "), 10, 506);

  SpinEditCOM = new QSpinBox(this);
  SpinEditCOM->setGeometry(78, 502, 49, 22);
  SpinEditCOM->setRange(1, 255);
  // This default is replaced by the saved port in FormCreate.
  SpinEditCOM->setValue(3);
  SpinEditCOM->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  // The value changes only when editing ends; StartProgramming also calls interpretText, so a
  // half-typed number is still taken.
  SpinEditCOM->setKeyboardTracking(false);

  CheckBoxBlueTooth = new QCheckBox(QStringLiteral("Over BlueTooth"), this);
  CheckBoxBlueTooth->setGeometry(133, 505, 97, 17);

  StatusBar = new QStatusBar(this);
  StatusBar->setGeometry(0, 530, 244, 19);
  StatusBar->setSizeGripEnabled(false);
  StatusPanel0 = new QLabel(StatusBar);
  StatusPanel0->setFixedWidth(100);
  StatusPanel1 = new QLabel(StatusBar);
  StatusPanel1->setFixedWidth(50);
  // "Ok, Bootloader detected !" must fit the 100-pixel panel.
  StatusBar->setFont(CompactFont(font()));
  StatusBar->addWidget(StatusPanel0);
  StatusBar->addWidget(StatusPanel1);

  // The chain runs through the check box's inner box, the focus proxy's target.
  setTabOrder(ButtonGO, SpinEditCOM);
  setTabOrder(SpinEditCOM, StringGridCode);
  setTabOrder(StringGridCode, CheckBoxEraseBL->Box());
  setTabOrder(CheckBoxEraseBL->Box(), ButtonGPprev);
  setTabOrder(ButtonGPprev, CheckBoxBlueTooth);

  connect(ButtonGO, &QPushButton::clicked, this, [this] { ButtonGOClick(); });
  connect(ButtonGPprev, &QPushButton::clicked, this, [this] { ButtonGPprevClick(); });

  // Centres the window in the primary screen's usable area; with no screen it stays where Qt
  // places it.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // Runs last because it writes into the spin box, the check box and the status panels.
  FormCreate();
}

TMainForm::~TMainForm() {
  // The host is abandoned first: a worker waiting for a UI task is then released before the worker
  // object is destroyed.
  host_.Abandon();
  ComProgrammeThread.reset();
}

template <typename Handler>
void TMainForm::Guarded(Handler handler) {
  // Only std::exception is caught and shown; anything else leaves the handler.
  try {
    handler();
  } catch (const std::exception& e) {
    dialogs_.ShowError(this, ErrorBoxText(QString::fromUtf8(e.what())));
  }
}

void TMainForm::FormCreate() {
  // Neither a previous checksum nor a previous date exists yet, so the first run compares against
  // 0.
  Prog_Running = false;
  PreviousChk = 0;
  PreviousDate = 0;
  FilePrevious.clear();
  const SettingsReport loaded = LoadSettingsReport(SettingsPath(executable_));
  // The problem is only recorded here. It is shown once the window is on screen, and it stops
  // every later save.
  if (loaded.problem) settingsProblem_ = QString::fromStdString(*loaded.problem);
  const Settings& settings = loaded.settings;
  PortCom = settings.PortCom;
  BlueTooth = settings.BlueTooth;
  InitTialDir = QString::fromStdString(settings.InitTialDir);
  SpinEditCOM->setValue(PortCom);
  CheckBoxBlueTooth->setChecked(BlueTooth);
  // Fixed texts. StatusPanel0 is overwritten by worker status and cleared at each run's end.
  StatusPanel0->setText(QStringLiteral("10/01/12"));
  StatusPanel1->setText(QStringLiteral("P.Quelbrin"));
  StatusPanel1->setToolTip(QStringLiteral("picupload " PICUPLOAD_VERSION));
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Once the window stands, so the box has it as its parent on screen.
  if (settingsProblem_ && !settingsProblemShown_)
    QTimer::singleShot(0, this, [this] { ShowSettingsProblemOnce(); });
}

void TMainForm::ShowSettingsProblemOnce() {
  // A second queued call, or a call after an earlier display, does nothing.
  if (!settingsProblem_ || settingsProblemShown_) return;
  settingsProblemShown_ = true;
  dialogs_.ShowError(this, ErrorBoxText(*settingsProblem_));
}

void TMainForm::SaveSettingsOfRun(const std::filesystem::path& settingsPath) {
  // A file that could not be read whole is kept as it is; the run goes on without saving.
  if (settingsProblem_) return;
  try {
    // Other failures from SaveSettings, such as "Unable to write to …", leave this method. Through
    // StartProgramming, Guarded then shows them.
    SaveSettings(settingsPath, {PortCom, BlueTooth, InitTialDir.toStdString()});
  } catch (const UnreadableSettings& e) {
    // It changed since start-up: from now on it is treated as if it had been found so.
    settingsProblem_ = QString::fromStdString(e.what());
    ShowSettingsProblemOnce();
  }
}

bool TMainForm::event(QEvent* e) {
  const QEvent::Type type = e->type();
  // The three worker event types are consumed here and report true; every other event goes to
  // QWidget.
  if (type == kStatusEvent) {
    HandleMessage(static_cast<WorkerEvent*>(e)->Text());
  } else if (type == kProgressEvent) {
    Handleindex(static_cast<WorkerEvent*>(e)->Value());
  } else if (type == kEndEvent) {
    HandleEnd();
  } else {
    return QWidget::event(e);
  }
  return true;
}

void TMainForm::HandleMessage(const QString& text) {
  StatusPanel0->setText(text);
  // An immediate repaint, so the text appears even while the event loop is busy with later events.
  StatusBar->repaint();
}

void TMainForm::Handleindex(int progress) {
  // The value is a percentage within the 0 to 100 range set on the gauge.
  Gauge->setValue(progress);
  Gauge->repaint();
}

void TMainForm::HandleEnd() {
  Gauge->hide();
  ButtonGO->setText(QStringLiteral("Go !"));
  Prog_Running = false;
  StatusPanel0->clear();
  // The worker has shown its outcome and is leaving its thread.
  ComProgrammeThread.reset();
}

void TMainForm::RequestTermination() {
  try {
    // Only asks the worker to stop; an exception from the request is dropped. The window stays
    // Running until the worker's end event arrives.
    if (ComProgrammeThread) ComProgrammeThread->RequestCancel();
  } catch (...) {
  }
}

void TMainForm::ButtonGOClick() {
  // While a run lasts, this button reads "Cancel !" and acts as one.
  if (Prog_Running) {
    RequestTermination();
    return;
  }
  Guarded([this] {
    const std::optional<QString> file = dialogs_.OpenHexFile(this, InitTialDir);
    // A dismissed dialog changes nothing.
    if (!file) return;
    // Set before starting, because StartProgramming takes the next initial folder from it.
    dialogFile_ = *file;
    StartProgramming(*file);
    // Reached only when StartProgramming did not throw, including when the bootloader question was
    // answered No. A rejected file therefore never becomes the previous file.
    FilePrevious = *file;
    ButtonGPprev->setEnabled(true);
  });
}

void TMainForm::ButtonGPprevClick() {
  if (Prog_Running) {
    RequestTermination();
    return;
  }
  // No dialog appears here; dialogFile_ still names this same file, so the saved folder stays the
  // same.
  Guarded([this] { StartProgramming(FilePrevious); });
}

void TMainForm::StartProgramming(const QString& path) {
  // 1. The spin edit brings its text into range as it loses the focus.
  SpinEditCOM->interpretText();
  // Taken after interpretText, so an out-of-range entry such as 300 is already corrected to 255.
  PortCom = SpinEditCOM->value();
  BlueTooth = CheckBoxBlueTooth->isChecked();
  // 2.
  SetCaption(LabelFilename, QFileInfo(path).fileName());
  // 3. A rejection ends the run here.
  const bool protectBootloader = CheckBoxEraseBL->isChecked();
  // A rejected file throws here. The grid, checksum and date then still show the previous file,
  // and the window stays idle.
  Code = image::ReadHexFile(FsPath(path), protectBootloader);
  // An upload that sends no frame would report a success that programmed nothing.
  if (!link::HasCodeToSend(Code, protectBootloader))
    throw Error(link::NothingToSendText(path.toStdString()));
  // 4.
  grid_.Fill(Code);
  // 5.
  if (!protectBootloader && image::ReachesBootloader(Code) &&
      !dialogs_.Confirm(this, QString::fromLatin1(link::kOverlapQuestion)))
    return;
  // 6, 7.
  ShowChecksum();
  // Comes after the overlap question, so declining it leaves the checksum and date labels
  // unchanged.
  ShowFileDate(path);
  // 9, 10. Saved before the window switches to Running, so a failed save leaves it Idle with
  // no worker.
  InitTialDir = QFileInfo(dialogFile_).absolutePath();
  if (!InitTialDir.endsWith(QDir::separator())) InitTialDir += QDir::separator();
  InitTialDir = QDir::toNativeSeparators(InitTialDir);
  const std::filesystem::path settingsPath = SettingsPath(executable_);
  // Any exception other than UnreadableSettings leaves before the window is switched to Running
  // below.
  SaveSettingsOfRun(settingsPath);
  // 8.
  Gauge->setValue(0);
  Gauge->show();
  ButtonGO->setText(QStringLiteral("Cancel !"));
  Prog_Running = true;
  // 11.
  const link::DeviceMap devices = LoadDeviceMap(settingsPath);
  // The device map is captured by value, so it lives as long as the opener; the clock is the
  // window's member.
  link::PortOpener opener = [this, devices](int port, bool bluetooth) {
    return link::OpenComPort(port, bluetooth, devices, clock_);
  };
  // The upload log goes beside the executable. The attempts label is passed by address, so it must
  // outlive the worker, as the window's member does.
  ComProgrammeThread = link::ProgrammingWorker::Create(
      {.protectBootloader = protectBootloader, .port = PortCom, .bluetooth = BlueTooth}, Code,
      &attemptsLabel_,
      {host_, clock_, opener, executable_.parent_path() / "test.log", FsPath(path)});
  // Started only after the pointer is stored, so the outcome box's detail lambda finds this
  // worker.
  ComProgrammeThread->Start();
}

void TMainForm::ShowChecksum() {
  const std::uint32_t checksum = image::CodeChecksum(Code);
  // Compared before PreviousChk is updated; the first run is red unless the checksum is 0.
  SetRed(LabelCHK, checksum != PreviousChk);
  // For example, checksum 0x1A2B is shown as "0x" followed by Hex4's four digits.
  SetCaption(LabelCHK, QStringLiteral("0x") + QString::fromStdString(image::Hex4(checksum)));
  PreviousChk = checksum;
}

void TMainForm::ShowFileDate(const QString& path) {
  const std::optional<QDateTime> date = GetFileDate(path);
  if (!date) {
    // Unreadable (the file vanished since it was read): shown as unknown, nothing compared.
    SetRed(LabelDate, false);
    SetCaption(LabelDate, QStringLiteral("-"));
    return;
  }
  // A number stands for the date, so two runs compare exactly with !=.
  const double value = DateTimeValue(*date);
  SetRed(LabelDate, value != PreviousDate);
  SetCaption(LabelDate, FileDateText(*date, QLocale::system()));
  PreviousDate = value;
}

bool TMainForm::WaitForIdle(int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (Prog_Running && timer.elapsed() < timeoutMs) {
    // Events are pumped for up to 20 ms a round, so the worker's end event runs HandleEnd and
    // clears Prog_Running. The 1 ms sleep avoids spinning when nothing is pending.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return !Prog_Running;
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (ComProgrammeThread) {
    // Stop the upload and wait for it: nothing may outlive the window it reports to.
    host_.Abandon();
    ComProgrammeThread->RequestCancel();
    ComProgrammeThread->WaitFor();
    ComProgrammeThread.reset();
    // Reset here because the end notification is dropped once the host is abandoned, so HandleEnd
    // will not run.
    Prog_Running = false;
  }
  event->accept();
}

}  // namespace picupload::ui
