/*
 * Builds the fixed-size window from the control table, placing each control at its spec's
 * rectangle, and serves as both the View and the Dialogs that window::Form drives, turning Control
 * values and std::strings into calls on Qt widgets. The Form is made only after every widget is
 * built and listed in widgets_, so any View call from it finds its control. Tasks posted through
 * uiThread_ come back as events that event() passes to QtUiThread::Deliver, and both closing and
 * destroying the window close the form.
 */
#include "qt/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include "picupload_version.h"
#include "qt/locale_names.h"

namespace picupload::ui {

using window::Control;
using window::Spec;

namespace {

// "MS Sans Serif" 8 pt (11 pixels) where it exists; elsewhere a narrow face of the same height,
// so the window's texts fit its rectangles.
QFont WindowFont() {
  // The first listed family that is installed wins, the table's face first; if none is, the
  // application font is resized to the same pixel height.
  const QStringList families = QFontDatabase::families();
  for (const char* name :
       {window::kFontFace, "Liberation Sans Narrow", "DejaVu Sans Condensed", "Arial Narrow"}) {
    if (families.contains(QString::fromLatin1(name))) {
      QFont font(QString::fromLatin1(name));
      font.setPixelSize(window::kFontPixels);
      return font;
    }
  }
  QFont font = QApplication::font();
  font.setPixelSize(window::kFontPixels);
  return font;
}

// One pixel smaller, for the few rectangles the window font overfills.
QFont CompactFont(QFont font) {
  // Expects a pixel-sized font such as WindowFont's, since for a font set in points pixelSize() is
  // -1.
  font.setPixelSize(font.pixelSize() - 1);
  return font;
}

QString Text(Control control) {
  return QString::fromUtf8(Spec(control).text);
}

// Where the table puts the control; a label of size 0 takes its text's size.
template <typename Widget>
Widget* Placed(Widget* widget, Control control) {
  const window::ControlSpec& spec = Spec(control);
  widget->setObjectName(QString::fromLatin1(spec.name));
  // Width 0 alone chooses move over setGeometry, so a non-label of width 0 keeps its default size.
  if (spec.width == 0)
    widget->move(spec.x, spec.y);
  else
    widget->setGeometry(spec.x, spec.y, spec.width, spec.height);
  if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && spec.width == 0)
    label->adjustSize();
  widget->setEnabled(spec.enabled);
  // A hidden control is still created and placed, so SetVisible can show it later in its
  // rectangle.
  if (!spec.visible) widget->hide();
  return widget;
}

QLabel* MakeLabel(QWidget* parent, Control control) {
  return Placed(new QLabel(Text(control), parent), control);
}

}  // namespace

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent)
    : QWidget(parent), box_(new QCheckBox(this)), caption_(new QLabel(text, this)) {
  caption_->setWordWrap(true);
  // Focus given to the wrapper passes to the inner box, which is also the widget the tab order
  // chains.
  setFocusProxy(box_);
}

bool WrappingCheckBox::isChecked() const {
  return box_->isChecked();
}
void WrappingCheckBox::setChecked(bool checked) {
  box_->setChecked(checked);
}

void WrappingCheckBox::mousePressEvent(QMouseEvent* event) {
  // Toggles on the press itself and moves focus to the box, so a press that reaches the wrapper,
  // such as one on the caption, acts on the box.
  box_->toggle();
  box_->setFocus();
  QWidget::mousePressEvent(event);
}

MainWindow::MainWindow(ui::Dialogs& dialogs, std::filesystem::path executable, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), uiThread_(this) {
  setWindowTitle(QString::fromUtf8(window::kWindowCaption));
  setFont(WindowFont());
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);
  // The fixed-size hint and setFixedSize keep the client area at the table's width and height,
  // which every control rectangle assumes.
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(window::kClientWidth, window::kClientHeight);

  goButton = Placed(new QPushButton(Text(Control::kGo), this), Control::kGo);
  previousFileButton =
      Placed(new QPushButton(Text(Control::kPreviousFile), this), Control::kPreviousFile);

  codeGrid = Placed(new QTableView(this), Control::kGrid);
  // With the vertical header hidden, the model's column 0 serves as the row labels; the header
  // below shows grid row 0 at a row's height.
  codeGrid->verticalHeader()->hide();
  codeGrid->verticalHeader()->setDefaultSectionSize(window::kGridRowHeight);
  codeGrid->verticalHeader()->setMinimumSectionSize(window::kGridRowHeight);
  codeGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  codeGrid->horizontalHeader()->setFixedHeight(window::kGridRowHeight);
  codeGrid->horizontalHeader()->setDefaultSectionSize(window::kGridColumnWidth);
  codeGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  codeGrid->horizontalHeader()->setHighlightSections(false);
  codeGrid->setShowGrid(true);
  codeGrid->setWordWrap(false);
  codeGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Contiguous cell selection; column 0 never joins it, as the model leaves ItemIsSelectable off
  // there.
  codeGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
  codeGrid->setSelectionBehavior(QAbstractItemView::SelectItems);
  codeGrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  codeGrid->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  attemptsCaption = MakeLabel(this, Control::kAttemptsCaption);
  attemptsLabel = MakeLabel(this, Control::kAttempts);

  protectBootloaderBox = Placed(new WrappingCheckBox(Text(Control::kProtectBootloader), this),
                                Control::kProtectBootloader);
  const int boxHeight = Spec(Control::kProtectBootloader).height;
  // Box at 0 to 16, caption from 18 to the spec's right edge, leaving a 2-pixel gap; both take the
  // full spec height.
  protectBootloaderBox->Box()->setGeometry(0, 0, 16, boxHeight);
  protectBootloaderBox->Caption()->setGeometry(18, 0, Spec(Control::kProtectBootloader).width - 18,
                                               boxHeight);
  protectBootloaderBox->Caption()->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  protectBootloaderBox->setChecked(true);
  // Two lines of the window font are one pixel too tall for the box's 25 pixels.
  protectBootloaderBox->Caption()->setFont(CompactFont(font()));

  progressGauge = Placed(new QProgressBar(this), Control::kGauge);
  progressGauge->setRange(0, 100);
  progressGauge->setValue(0);
  progressGauge->setTextVisible(true);
  progressGauge->setAlignment(Qt::AlignCenter);

  dateCaption = MakeLabel(this, Control::kDateCaption);
  dateLabel = MakeLabel(this, Control::kDate);
  checksumCaption = MakeLabel(this, Control::kChecksumCaption);
  checksumLabel = MakeLabel(this, Control::kChecksum);
  fileNameCaption = MakeLabel(this, Control::kFileNameCaption);
  fileNameLabel = MakeLabel(this, Control::kFileName);
  portCaption = MakeLabel(this, Control::kPortCaption);

  portSpin = Placed(new QSpinBox(this), Control::kPort);
  portSpin->setRange(window::kPortMin, window::kPortMax);
  // The table's text for the port is its starting number; toInt gives 0 for text that is no
  // number, and setValue clamps into kPortMin..kPortMax.
  portSpin->setValue(Text(Control::kPort).toInt());
  portSpin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  portSpin->setKeyboardTracking(false);

  choosePortButton = Placed(new QToolButton(this), Control::kChoosePort);
  choosePortButton->setText(Text(Control::kChoosePort));

  bluetoothBox = Placed(new QCheckBox(Text(Control::kBluetooth), this), Control::kBluetooth);

  statusBar = Placed(new QStatusBar(this), Control::kStatusBar);
  statusBar->setSizeGripEnabled(false);
  // The two panels are not Placed: the status bar lays them out left to right in addWidget order,
  // each at its table width.
  statusText = new QLabel(statusBar);
  statusText->setObjectName(QString::fromLatin1(Spec(Control::kStatusText).name));
  statusText->setFixedWidth(Spec(Control::kStatusText).width);
  signatureText = new QLabel(statusBar);
  signatureText->setObjectName(QString::fromLatin1(Spec(Control::kSignature).name));
  signatureText->setFixedWidth(Spec(Control::kSignature).width);
  signatureText->setToolTip(QStringLiteral("picupload " PICUPLOAD_VERSION));
  // "Ok, Bootloader detected !" must fit the 100-pixel panel.
  statusBar->setFont(CompactFont(font()));
  statusBar->addWidget(statusText);
  statusBar->addWidget(signatureText);

  // Every Control the View calls receive must be here: Widget() uses at(), which throws
  // std::out_of_range for a missing one.
  widgets_ = {{Control::kGo, goButton},
              {Control::kPreviousFile, previousFileButton},
              {Control::kGrid, codeGrid},
              {Control::kAttemptsCaption, attemptsCaption},
              {Control::kAttempts, attemptsLabel},
              {Control::kProtectBootloader, protectBootloaderBox},
              {Control::kGauge, progressGauge},
              {Control::kDateCaption, dateCaption},
              {Control::kDate, dateLabel},
              {Control::kChecksumCaption, checksumCaption},
              {Control::kChecksum, checksumLabel},
              {Control::kFileNameCaption, fileNameCaption},
              {Control::kFileName, fileNameLabel},
              {Control::kPortCaption, portCaption},
              {Control::kPort, portSpin},
              {Control::kChoosePort, choosePortButton},
              {Control::kBluetooth, bluetoothBox},
              {Control::kStatusBar, statusBar},
              {Control::kStatusText, statusText},
              {Control::kSignature, signatureText}};

  QWidget* previous = nullptr;
  // Chains the controls pairwise in kTabOrder; the protect box contributes its inner QCheckBox,
  // the widget that takes focus.
  for (Control control : window::kTabOrder) {
    QWidget* widget = Widget(control);
    if (control == Control::kProtectBootloader) widget = protectBootloaderBox->Box();
    if (previous != nullptr) setTabOrder(previous, widget);
    previous = widget;
  }

  connect(goButton, &QPushButton::clicked, this, [this] { GoClicked(); });
  connect(previousFileButton, &QPushButton::clicked, this, [this] { PreviousFileClicked(); });
  connect(choosePortButton, &QToolButton::clicked, this, [this] { form_->ChoosePortClicked(); });

  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  window::View& view = *this;
  window::Dialogs& boxes = *this;
  // form_ is declared after clock_ and uiThread_, which it is passed, so it is destroyed before
  // them.
  form_ = std::make_unique<window::Form>(view, boxes, uiThread_,
                                         window::FormEnvironment{std::move(executable), clock_});
  // The model keeps a reference to the form's grid, so it is built after the form and, declared
  // after it, destroyed first.
  model_ = std::make_unique<CodeGridModel>(form_->Grid());
  codeGrid->setModel(model_.get());
  // StartUp runs before valueChanged is connected, so port changes it makes never call
  // PortNumberChanged.
  form_->StartUp();
  // Typed numbers arrive once the edit is done (no keyboard tracking), stepped ones at once.
  connect(portSpin, &QSpinBox::valueChanged, this,
          [this](int port) { form_->PortNumberChanged(port); });
}

MainWindow::~MainWindow() {
  // The model is detached before members are destroyed, so the table view, deleted later as a
  // child widget, never points at a freed model.
  form_->Close();
  codeGrid->setModel(nullptr);
}

QWidget* MainWindow::Widget(Control control) const {
  return widgets_.at(control);
}

void MainWindow::SetText(Control control, const std::string& text) {
  const QString qtext = QString::fromStdString(text);
  QWidget* widget = Widget(control);
  // Only labels and push buttons take text; for any other widget the call does nothing.
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(qtext);
    // A label of kind kLabel is resized to its new text, as Placed sized it at first.
    if (Spec(control).kind == window::Kind::kLabel) label->adjustSize();
    // The worker waits for the attempts label; the status panel shows at once.
    label->repaint();
    if (control == Control::kStatusText) statusBar->repaint();
  } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
    button->setText(qtext);
  }
}

void MainWindow::SetRed(Control control, bool red) {
  QWidget* widget = Widget(control);
  QPalette palette = widget->palette();
  // Not red means black, not whatever colour the palette had before.
  palette.setColor(QPalette::WindowText, red ? QColor(Qt::red) : QColor(Qt::black));
  widget->setPalette(palette);
  // Some platform themes paint labels in their own text colour whatever the palette says.
  // A style sheet resolves the widget's font anew from the application's, not the window's, so
  // the font it had is set again, and a label sized to its text is sized again to that font.
  const QFont kept = widget->font();
  widget->setStyleSheet(red ? QStringLiteral("color: red") : QStringLiteral("color: black"));
  widget->setFont(kept);
  if (auto* label = qobject_cast<QLabel*>(widget);
      label && Spec(control).kind == window::Kind::kLabel)
    label->adjustSize();
}

void MainWindow::SetEnabled(Control control, bool enabled) {
  Widget(control)->setEnabled(enabled);
}

void MainWindow::SetVisible(Control control, bool visible) {
  Widget(control)->setVisible(visible);
}

bool MainWindow::Checked(Control control) {
  // Any control but the protect box reads the Bluetooth box.
  if (control == Control::kProtectBootloader) return protectBootloaderBox->isChecked();
  return bluetoothBox->isChecked();
}

void MainWindow::SetChecked(Control control, bool checked) {
  if (control == Control::kProtectBootloader)
    protectBootloaderBox->setChecked(checked);
  else
    bluetoothBox->setChecked(checked);
}

int MainWindow::PortNumber() {
  // What losing the focus does; a button pressed from the keyboard keeps the focus.
  portSpin->interpretText();
  // The spin box holds its value in kPortMin..kPortMax, so the result is in that range.
  return portSpin->value();
}

void MainWindow::SetPortNumber(int port) {
  // Without the blocker, a port set by the form would come back to it through valueChanged as
  // PortNumberChanged.
  const QSignalBlocker quiet(portSpin);
  portSpin->setValue(port);
}

void MainWindow::SetToolTip(Control control, const std::string& text) {
  Widget(control)->setToolTip(QString::fromStdString(text));
}

void MainWindow::SetProgress(int percent) {
  progressGauge->setValue(percent);
  // repaint draws at once instead of scheduling, so the new value shows before control returns to
  // the caller.
  progressGauge->repaint();
}

void MainWindow::ShowGrid(const window::CodeGrid&) {
  // The argument is unused: the model already refers to the form's grid and only needs resetting.
  model_->Refresh();
}

window::LocaleNames MainWindow::Locale() {
  return QtLocaleNames(QLocale::system());
}

std::optional<std::filesystem::path> MainWindow::OpenHexFile(const std::string& initialFolder) {
  const std::optional<QString> file =
      dialogs_.OpenHexFile(this, QString::fromStdString(initialFolder));
  if (!file) return std::nullopt;
  // Built from UTF-16 so non-ASCII characters of the name reach the path intact.
  return std::filesystem::path(file->toStdU16String());
}

void MainWindow::ShowMessage(const std::string& text) {
  dialogs_.ShowMessage(this, QString::fromStdString(text));
}

bool MainWindow::Confirm(const std::string& text) {
  return dialogs_.Confirm(this, QString::fromStdString(text));
}

void MainWindow::ShowError(const std::string& text) {
  dialogs_.ShowError(this, QString::fromStdString(text));
}

std::optional<std::size_t> MainWindow::ChoosePort(const std::string& caption,
                                                  const std::vector<std::string>& rows,
                                                  std::size_t selected) {
  QStringList texts;
  for (const std::string& row : rows) texts.push_back(QString::fromStdString(row));
  const std::optional<int> chosen =
      dialogs_.ChoosePort(this, QString::fromStdString(caption), texts, static_cast<int>(selected));
  if (!chosen || *chosen < 0) return std::nullopt;
  return static_cast<std::size_t>(*chosen);
}

void MainWindow::showEvent(QShowEvent* event) {
  // showEvent runs on each show, so Shown is queued again whenever the window is shown again.
  QWidget::showEvent(event);
  // Once the window stands, so a box has it as its parent on screen.
  QTimer::singleShot(0, this, [this] { form_->Shown(); });
}

bool MainWindow::event(QEvent* e) {
  // Task events are consumed here and never reach QWidget::event; every other event passes on.
  if (QtUiThread::Deliver(e)) return true;
  return QWidget::event(e);
}

bool MainWindow::WaitForIdle(int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  // Polls about every millisecond, processing events in between so tasks posted to this thread can
  // run; Running is asked once more after the loop, so a worker ending at the deadline still
  // counts as idle.
  while (Running() && timer.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return !Running();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  form_->Close();
  event->accept();
}

}  // namespace picupload::ui
