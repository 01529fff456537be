#include "cli/batch.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/console_host.h"
#include "cli/console_text.h"
#include "cli/exit_status.h"
#include "cli/json_events.h"
#include "cli/upload_host.h"
#include "image/file_access.h"
#include "link/port_doctor.h"
#include "link/upload_log.h"

namespace picupload::cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The last part of a device's name, made fit for a file name: "/dev/ttyUSB0" gives "ttyUSB0",
// "\\.\COM12" gives "COM12".
std::string DeviceFileName(const std::string& device) {
  const std::size_t slash = device.find_last_of("/\\");
  std::string name = slash == std::string::npos ? device : device.substr(slash + 1);
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  return name.empty() ? "device" : name;
}

// Columns of the terminal `out` shows, when it tells.
std::size_t TerminalColumns(std::FILE* out) {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  if (GetConsoleScreenBufferInfo(console, &info))
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
  winsize size{};
  if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

// One line per board. On a terminal the block is redrawn in place, the cursor kept below it,
// and no line may be longer than the terminal is wide: a wrapped line would shift the block.
// Otherwise a line is printed per milestone, prefixed with the board's device.
class BoardLines {
 public:
  BoardLines(std::FILE* out, BoardDisplay display, const std::vector<std::string>& devices)
      : out_(out), display_(display), lines_(devices.size()) {
    std::size_t width = 0;
    for (const auto& device : devices) width = std::max(width, EscapeControls(device).size());
    for (const auto& device : devices) {
      names_.push_back(EscapeControls(device));
      std::string label = names_.back();
      label.resize(width, ' ');
      labels_.push_back(label + "  ");
    }
    if (display_ != BoardDisplay::kTerminal) return;
    columns_ = TerminalColumns(out_);
    for (std::size_t board = 0; board < lines_.size(); ++board) lines_[board] = "waiting";
    Draw();
  }

  void Show(std::size_t board, const std::string& text, bool milestone) {
    std::lock_guard lock(mutex_);
    lines_[board] = text;
    if (display_ == BoardDisplay::kTerminal) {
      std::fprintf(out_, "\033[%zuA", lines_.size());
      Draw();
    } else if (display_ == BoardDisplay::kPlain && milestone) {
      std::fprintf(out_, "%s%s\n", labels_[board].c_str(), text.c_str());
      std::fflush(out_);
    }
  }

  void Warn(std::size_t board, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (display_ == BoardDisplay::kQuiet || display_ == BoardDisplay::kJson) return;
    // On a terminal the warning goes above the block, which is drawn again below it.
    if (display_ == BoardDisplay::kTerminal) std::fprintf(out_, "\033[%zuA\r\033[J", lines_.size());
    std::fprintf(out_, "picupload-cli: warning: %s: %s\n", names_[board].c_str(),
                 EscapeControls(text).c_str());
    if (display_ == BoardDisplay::kTerminal) Draw();
    std::fflush(out_);
  }

 private:
  void Draw() {
    for (std::size_t board = 0; board < lines_.size(); ++board) {
      std::string line = labels_[board] + lines_[board];
      if (line.size() >= columns_) line.resize(columns_ - 1);
      std::fprintf(out_, "\r\033[K%s\n", line.c_str());
    }
    std::fflush(out_);
  }

  std::mutex mutex_;
  std::FILE* out_;
  BoardDisplay display_;
  std::size_t columns_ = 80;
  std::vector<std::string> names_;   // the devices, escaped
  std::vector<std::string> labels_;  // the same, padded to one width
  std::vector<std::string> lines_;
};

// One board's notifications on its line.
class BoardLineHost final : public UploadHost {
 public:
  BoardLineHost(BoardLines& lines, std::size_t board, std::size_t totalFrames)
      : lines_(lines), board_(board), totalFrames_(totalFrames) {}

  void RunOnUiAndWait(const std::function<void()>& task) override {
    std::lock_guard lock(uiMutex_);
    task();
  }
  void SetCaption(const std::string& text) override {
    lines_.Show(board_, "Boot loader attempts : " + text, !waitShown_);
    waitShown_ = true;
  }
  void PostStatus(const std::string& text) override { lines_.Show(board_, text, true); }
  void PostProgress(int percent) override {
    ++frames_;
    // In plain lines, one per tenth of the upload.
    const int decile = percent / 10;
    lines_.Show(board_, Bar(percent, frames_), decile != lastDecile_);
    lastDecile_ = decile;
  }
  void PostNote(const std::string& text) override { lines_.Warn(board_, text); }
  void ShowMessage(const std::string& text) override { latch_.SetOutcome(text); }
  void PostEnd() override { latch_.SetEnded(); }
  bool WaitForEnd(std::chrono::milliseconds timeout) override { return latch_.WaitForEnd(timeout); }
  std::string Outcome() override { return latch_.Outcome(); }

  // The board's line once its upload ended.
  void ShowEnd(bool ok, const std::string& outcome) {
    // The last frame reports (L-1)/L of the table: a whole upload says 100 %.
    lines_.Show(board_, ok ? Bar(100, totalFrames_) + "  done" : EscapeControls(outcome), true);
  }

 private:
  std::string Bar(int percent, std::size_t frames) const {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start_).count();
    return ProgressBarText(percent, frames, totalFrames_, seconds, 20);
  }

  BoardLines& lines_;
  std::size_t board_;
  std::size_t totalFrames_;
  std::size_t frames_ = 0;  // the worker's thread only, as the two below
  int lastDecile_ = -1;
  bool waitShown_ = false;
  std::mutex uiMutex_;
  OutcomeLatch latch_;
  SteadyClock::time_point start_ = SteadyClock::now();
};

// One board's run: its worker and what its port said when it would not open.
struct Board {
  std::string device;
  std::filesystem::path log;
  std::unique_ptr<UploadHost> host;
  BoardLineHost* lineHost = nullptr;  // host, when progress is drawn
  JsonEventHost* jsonHost = nullptr;  // host, with --json
  std::error_code portError;          // written by the worker's thread before its end
  std::string hint;                   // why the port did not open, once it ended
  std::unique_ptr<link::ProgrammingWorker> worker;
  bool ended = false;
  BoardOutcome outcome;
};

}  // namespace

std::filesystem::path BoardLogPath(const std::filesystem::path& log, const std::string& device,
                                   std::vector<std::filesystem::path>& taken) {
  // Every board's log goes where the one log would: nowhere, not into the device folder.
  if (link::IsNullDevice(log)) return log;
  const std::string stem = PathText(log.stem()) + "-" + DeviceFileName(device);
  const std::filesystem::path extension = log.extension();
  std::filesystem::path path = log.parent_path() / PathFromUtf8(stem);
  path += extension;
  for (int copy = 2; std::ranges::find(taken, path) != taken.end(); ++copy) {
    path = log.parent_path() / PathFromUtf8(stem + "-" + std::to_string(copy));
    path += extension;
  }
  taken.push_back(path);
  return path;
}

int WorstExitStatus(std::span<const int> statuses) {
  if (std::ranges::count(statuses, kExitCanceled) != 0) return kExitCanceled;
  if (std::ranges::any_of(statuses, [](int status) { return status != kExitSuccess; }))
    return kExitFailed;
  return kExitSuccess;
}

std::string SummaryTable(std::span<const BoardOutcome> boards) {
  struct Row {
    std::string device, outcome, time, log;
  };
  std::vector<Row> rows{{"device", "outcome", "time", "log"}};
  for (const BoardOutcome& board : boards) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", board.seconds);
    rows.push_back({EscapeControls(board.device), EscapeControls(board.outcome), time,
                    EscapeControls(PathText(board.log))});
  }
  std::size_t deviceWidth = 0, outcomeWidth = 0, timeWidth = 0;
  for (const Row& row : rows) {
    deviceWidth = std::max(deviceWidth, row.device.size());
    outcomeWidth = std::max(outcomeWidth, row.outcome.size());
    timeWidth = std::max(timeWidth, row.time.size());
  }
  std::string table;
  for (const Row& row : rows) {
    std::string line = row.device + std::string(deviceWidth - row.device.size() + 2, ' ') +
                       row.outcome + std::string(outcomeWidth - row.outcome.size() + 2, ' ') +
                       std::string(timeWidth - row.time.size(), ' ') + row.time + "  " + row.log;
    table += line + "\n";
  }
  return table;
}

int UploadToBoards(const BoardsRun& run, const image::CodeTable& table, const WorkerStarter& start,
                   const std::function<bool()>& cancelRequested, std::FILE* out, std::FILE* err) {
  const std::vector<std::uint16_t> frameAddresses =
      FrameAddresses(table, run.upload.protectBootloader, run.upload.mergedFrameWords);
  JsonEventWriter events(out);
  BoardLines lines(err, run.display, run.devices);
  link::SystemClock clock;

  std::vector<std::filesystem::path> logs;
  std::vector<std::unique_ptr<Board>> boards;
  for (std::size_t index = 0; index < run.devices.size(); ++index) {
    auto board = std::make_unique<Board>();
    board->device = run.devices[index];
    board->log = BoardLogPath(run.logPath, board->device, logs);
    if (run.display == BoardDisplay::kJson) {
      auto host = std::make_unique<JsonEventHost>(events, board->device, frameAddresses);
      board->jsonHost = host.get();
      board->host = std::move(host);
    } else {
      auto host = std::make_unique<BoardLineHost>(lines, index, frameAddresses.size());
      board->lineHost = host.get();
      board->host = std::move(host);
    }
    Board& self = *board;
    link::PortOpener opener = [&self, &clock](int, bool bluetooth) {
      try {
        return link::OpenSerialDevice(self.device, bluetooth, clock);
      } catch (const link::PortOpenError& e) {
        self.portError = e.Code();
        throw;
      }
    };
    board->worker =
        link::ProgrammingWorker::Create(run.upload, table, board->host.get(),
                                        {*board->host, clock, opener, board->log, run.hexPath});
    boards.push_back(std::move(board));
  }

  const auto begin = SteadyClock::now();
  for (auto& board : boards) start(*board->worker);
  std::size_t running = boards.size();
  while (running > 0) {
    if (cancelRequested())
      for (auto& board : boards) board->worker->RequestCancel();
    for (auto& board : boards) {
      if (board->ended || !board->host->WaitForEnd(std::chrono::milliseconds(0))) continue;
      board->ended = true;
      --running;
      board->worker->WaitFor();
      const std::string& failure = board->worker->Failure();
      BoardOutcome& outcome = board->outcome;
      outcome.device = board->device;
      outcome.outcome = board->host->Outcome();
      outcome.exitStatus = failure.empty()                  ? kExitSuccess
                           : failure == link::kCanceledMark ? kExitCanceled
                                                            : kExitFailed;
      outcome.seconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
      outcome.log = board->log;
      if (board->portError)
        board->hint =
            link::PortDoctorText(board->portError, board->device, *link::LiveSystemFacts());
      const std::string& hint = board->hint;
      if (board->jsonHost != nullptr) {
        board->jsonHost->WriteEnd({.ok = failure.empty(),
                                   .message = outcome.outcome,
                                   .detail = board->worker->ErrorDetail(),
                                   .hint = hint,
                                   .exitStatus = outcome.exitStatus,
                                   .log = board->log});
      } else {
        board->lineHost->ShowEnd(failure.empty(), outcome.outcome);
      }
    }
    if (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<BoardOutcome> outcomes;
  std::vector<int> statuses;
  for (const auto& board : boards) {
    outcomes.push_back(board->outcome);
    statuses.push_back(board->outcome.exitStatus);
  }
  if (run.display != BoardDisplay::kJson) {
    std::fputs(SummaryTable(outcomes).c_str(), out);
    std::fflush(out);
    // What the table has no room for: where a failure happened and what to check.
    for (const auto& board : boards) {
      const std::string& detail = board->worker->ErrorDetail();
      if (!detail.empty())
        std::fprintf(err, "%s: %s\n", EscapeControls(board->device).c_str(),
                     EscapeControls(detail).c_str());
      if (!board->hint.empty())
        std::fprintf(err, "%s: %s\n", EscapeControls(board->device).c_str(), board->hint.c_str());
    }
  }
  return WorstExitStatus(statuses);
}

}  // namespace picupload::cli
