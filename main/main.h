#pragma once
// The program's one window: choose a HEX file, see it listed with its checksum and date, and
// upload it through the programming worker.
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>

#include "image/code_table.h"
#include "link/programming_worker.h"
#include "main/dialogs.h"
#include "main/grid_model.h"
#include "main/qt_worker_host.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStatusBar;
class QTableView;

namespace picupload::ui {

// A check box whose caption wraps within the box's rectangle.
class WrappingCheckBox final : public QWidget {
  Q_OBJECT

 public:
  WrappingCheckBox(const QString& text, QWidget* parent);
  bool isChecked() const;
  void setChecked(bool checked);
  QCheckBox* Box() const { return box_; }
  QLabel* Caption() const { return caption_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QCheckBox* box_;
  QLabel* caption_;
};

class TMainForm final : public QWidget {
  Q_OBJECT

 public:
  // `executable` places the settings file and the upload log beside it.
  TMainForm(Dialogs& dialogs, std::filesystem::path executable, QWidget* parent = nullptr);
  ~TMainForm() override;

  void ButtonGOClick();
  void ButtonGPprevClick();

  // Controls, named as the user knows them.
  QPushButton* ButtonGO;
  QPushButton* ButtonGPprev;
  QTableView* StringGridCode;
  QLabel* Label4;
  QLabel* LabelAttemps;
  WrappingCheckBox* CheckBoxEraseBL;
  QProgressBar* Gauge;
  QLabel* Label2;
  QLabel* LabelDate;
  QLabel* Label3;
  QLabel* LabelCHK;
  QLabel* Label5;
  QLabel* LabelFilename;
  QLabel* Label1;
  QSpinBox* SpinEditCOM;
  QCheckBox* CheckBoxBlueTooth;
  QStatusBar* StatusBar;
  QLabel* StatusPanel0;
  QLabel* StatusPanel1;

  const CodeGridModel& Grid() const { return grid_; }
  bool Running() const { return Prog_Running; }
  // Waits (processing events) until the worker has ended; false on timeout. For tests.
  bool WaitForIdle(int timeoutMs);

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void HandleMessage(const QString& text);
  void Handleindex(int progress);
  void HandleEnd();
  void StartProgramming(const QString& path);
  void ShowChecksum();
  void ShowFileDate(const QString& path);
  void RequestTermination();
  // Saves unless the settings file was found unreadable; throws when it cannot be written.
  void SaveSettingsOfRun(const std::filesystem::path& settingsPath);
  void ShowSettingsProblemOnce();
  // Runs an event handler; what escapes it is shown in the default error box.
  template <typename Handler>
  void Guarded(Handler handler);

  int PortCom = 1;
  bool BlueTooth = false;
  bool Prog_Running = false;
  QString InitTialDir;
  image::CodeTable Code;
  std::unique_ptr<link::ProgrammingWorker> ComProgrammeThread;
  std::uint32_t PreviousChk = 0;
  double PreviousDate = 0;
  QString FilePrevious;

  Dialogs& dialogs_;
  // What the worker's host shows: the outcome box gains the worker's detail line.
  std::unique_ptr<Dialogs> outcomeDialogs_;
  std::filesystem::path executable_;
  QString dialogFile_;  // the file last picked in the open dialog
  // Set when the settings file cannot be read as a whole: it is then never written, so what it
  // holds survives this session, and the user is told once.
  std::optional<QString> settingsProblem_;
  bool settingsProblemShown_ = false;
  CodeGridModel grid_;
  QtWorkerHost host_;
  QtTextLabel attemptsLabel_;
  link::SystemClock clock_;
};

}  // namespace picupload::ui
