#pragma once
// The window in Qt: creates its controls from the control table, forwards clicks to the form
// logic and shows what it sets. Its behaviour is window::Form's.
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>

#include "link/clock.h"
#include "qt/dialogs.h"
#include "qt/grid_model.h"
#include "qt/qt_worker_host.h"
#include "window/form.h"
#include "window/view.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStatusBar;
class QTableView;
class QToolButton;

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

class MainWindow final : public QWidget, private window::View, private window::Dialogs {
  Q_OBJECT

 public:
  // `executable` places the settings file and the upload log beside it.
  MainWindow(ui::Dialogs& dialogs, std::filesystem::path executable, QWidget* parent = nullptr);
  ~MainWindow() override;

  void GoClicked() { form_->GoClicked(); }
  void PreviousFileClicked() { form_->PreviousFileClicked(); }

  // Controls, named as the control table names them.
  QPushButton* goButton;
  QPushButton* previousFileButton;
  QTableView* codeGrid;
  QLabel* attemptsCaption;
  QLabel* attemptsLabel;
  WrappingCheckBox* protectBootloaderBox;
  QProgressBar* progressGauge;
  QLabel* dateCaption;
  QLabel* dateLabel;
  QLabel* checksumCaption;
  QLabel* checksumLabel;
  QLabel* fileNameCaption;
  QLabel* fileNameLabel;
  QLabel* portCaption;
  QSpinBox* portSpin;
  QToolButton* choosePortButton;
  QCheckBox* bluetoothBox;
  QStatusBar* statusBar;
  QLabel* statusText;
  QLabel* signatureText;

  const window::CodeGrid& Grid() const { return form_->Grid(); }
  bool Running() const { return form_->Running(); }
  // Waits (processing events) until the worker has ended; false on timeout. For tests.
  bool WaitForIdle(int timeoutMs);

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // window::View
  void SetText(window::Control control, const std::string& text) override;
  void SetRed(window::Control control, bool red) override;
  void SetEnabled(window::Control control, bool enabled) override;
  void SetVisible(window::Control control, bool visible) override;
  bool Checked(window::Control control) override;
  void SetChecked(window::Control control, bool checked) override;
  void SetToolTip(window::Control control, const std::string& text) override;
  int PortNumber() override;
  void SetPortNumber(int port) override;
  void SetProgress(int percent) override;
  void ShowGrid(const window::CodeGrid& grid) override;
  window::LocaleNames Locale() override;
  // window::Dialogs, through the Qt boxes (or the tests' seam)
  std::optional<std::filesystem::path> OpenHexFile(const std::string& initialFolder) override;
  void ShowMessage(const std::string& text) override;
  bool Confirm(const std::string& text) override;
  void ShowError(const std::string& text) override;
  std::optional<std::size_t> ChoosePort(const std::string& caption,
                                        const std::vector<std::string>& rows,
                                        std::size_t selected) override;

  QWidget* Widget(window::Control control) const;

  ui::Dialogs& dialogs_;
  link::SystemClock clock_;
  QtUiThread uiThread_;
  std::map<window::Control, QWidget*> widgets_;
  std::unique_ptr<window::Form> form_;
  std::unique_ptr<CodeGridModel> model_;
};

}  // namespace picupload::ui
