#pragma once
// The window driven headless: dialogs replaced, uploads into the simulator over a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "qt/dialogs.h"
#include "qt/main_window.h"
#include "sim/simulator.h"
#include "tests/support/temp_dir.h"

// Failure messages show the text, not its UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace picupload::ui::testing_support {

inline const QString kFixtures = QStringLiteral(PICUPLOAD_FIXTURES);

class FakeDialogs final : public Dialogs {
 public:
  std::optional<QString> OpenHexFile(QWidget*, const QString& initialDir) override {
    offeredDirs.push_back(initialDir);
    if (files.empty()) return std::nullopt;
    auto next = files.front();
    files.pop_front();
    return next;
  }
  void ShowMessage(QWidget*, const QString& text) override {
    messages.push_back(text);
    if (onMessage) onMessage();
  }
  bool Confirm(QWidget*, const QString& text) override {
    confirms.push_back(text);
    return confirmAnswer;
  }
  void ShowError(QWidget*, const QString& text) override { errors.push_back(text); }
  std::optional<int> ChoosePort(QWidget*, const QString& caption, const QStringList& rows,
                                int selected) override {
    chooserCaptions.push_back(caption);
    chooserRows = rows;
    chooserSelected = selected;
    return portChoice;
  }

  std::deque<std::optional<QString>> files;
  std::vector<QString> offeredDirs, messages, confirms, errors;
  bool confirmAnswer = true;
  // The port chooser: what it was shown, and the row it answers (none: cancelled).
  std::vector<QString> chooserCaptions;
  QStringList chooserRows;
  int chooserSelected = -1;
  std::optional<int> portChoice;
  std::function<void()> onMessage;
};

inline QString Text(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

// Copies a fixture into `dir` under `name`.
inline QString CopyFixture(const support::TempDir& dir, const QString& fixture,
                           const std::string& name) {
  const auto target = dir / name;
  std::filesystem::copy_file((kFixtures + "/" + fixture).toStdString(), target,
                             std::filesystem::copy_options::overwrite_existing);
  return Text(target);
}

// A window whose executable lives in a fresh folder, with port 1 mapped to a simulator.
struct WindowFixture {
  explicit WindowFixture(picboot::SimOptions options = {}, const std::string& extraIni = "")
      : sim(options) {
    dir.Write("picupload.ini", "[Devices]\nCOM1=" + sim.SlavePath() + "\n" + extraIni);
    window = std::make_unique<MainWindow>(dialogs, dir / "picupload");
  }
  // Copies a fixture into the folder, so its date can be changed.
  QString Copy(const QString& name) { return CopyFixture(dir, name, name.toStdString()); }
  void Go(const QString& file) {
    dialogs.files.push_back(file);
    window->GoClicked();
  }
  void Finish() { ASSERT_TRUE(window->WaitForIdle(15000)) << "the upload did not end in 15 s"; }

  support::TempDir dir;
  picboot::Simulator sim;
  FakeDialogs dialogs;
  std::unique_ptr<MainWindow> window;
};

inline void Pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

// Processes events until `done` holds; false when `ms` passed first.
inline bool PumpUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

// Keeps a test from hanging on a FIFO: after `afterMs` it opens the FIFO for writing and closes
// it again, which releases a reader blocked in open() (a plain open succeeds only while a
// reader has it open). Released() tells whether it had to.
class FifoRelease {
 public:
  FifoRelease(std::filesystem::path fifo, int afterMs)
      : thread_([this, fifo = std::move(fifo), afterMs] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs);
          while (!stop_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (stop_) return;
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            released_ = true;
            ::close(fd);
          }
        }) {}
  FifoRelease(const FifoRelease&) = delete;
  FifoRelease& operator=(const FifoRelease&) = delete;
  ~FifoRelease() {
    stop_ = true;
    thread_.join();
  }
  bool Released() const { return released_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace picupload::ui::testing_support
