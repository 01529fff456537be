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
#include "cli/json_events.h"
#include "cli/listing.h"
#include "image/file_access.h"
#include "link/detection_doctor.h"
#include "link/outcome_telling.h"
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
  BoardLines(std::FILE* out, BoardDisplay display, const std::vector<PolledPort>& ports)
      : out_(out), display_(display), lines_(ports.size()) {
    std::size_t width = 0;
    for (const auto& port : ports) width = std::max(width, EscapeControls(port.device).size());
    for (const auto& port : ports) {
      names_.push_back(EscapeControls(port.device));
      std::string label = names_.back();
      label.resize(width, ' ');
      labels_.push_back(label + "  ");
    }
    // Which port each board is on and what to do now, above the lines that count the attempts.
    if (display_ == BoardDisplay::kQuiet || display_ == BoardDisplay::kJson) return;
    for (const auto& port : ports) std::fprintf(out_, "picupload-cli: %s\n", port.guide.c_str());
    std::fflush(out_);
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

// One board's calls on its line.
class BoardLineHost final : public link::UploadObserver {
 public:
  BoardLineHost(BoardLines& lines, std::size_t board, std::size_t totalFrames)
      : lines_(lines), board_(board), totalFrames_(totalFrames) {}

  void Attempt(int attempt, int limit) override {
    lines_.Show(board_, "Boot loader attempts : " + link::AttemptsText(attempt, limit),
                !waitShown_);
    waitShown_ = true;
  }
  void Detected() override { lines_.Show(board_, link::kDetectedText, true); }
  void FrameAcknowledged(std::size_t frame, std::size_t, std::uint16_t, int percent) override {
    // In plain lines, one per tenth of the upload.
    const int decile = percent / 10;
    lines_.Show(board_, Bar({percent, frame}), decile != lastDecile_);
    lastDecile_ = decile;
  }
  void Note(const std::string& text) override { lines_.Warn(board_, text); }
  // The board's line once its upload ended.
  void Finished(const link::Outcome& outcome) override {
    const std::optional<BarState> bar = CompletedBar(outcome, totalFrames_);
    lines_.Show(board_, bar ? Bar(*bar) + "  done" : EscapeControls(outcome.message), true);
  }

 private:
  std::string Bar(BarState bar) const {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start_).count();
    return ProgressBarText(bar.percent, bar.frames, totalFrames_, seconds, 20);
  }

  BoardLines& lines_;
  std::size_t board_;
  std::size_t totalFrames_;
  int lastDecile_ = -1;  // the worker's thread only, as the flag below
  bool waitShown_ = false;
  SteadyClock::time_point start_ = SteadyClock::now();
};

// One board's run: its session and what its port said when it would not open.
struct Board {
  std::string device;
  std::filesystem::path log;
  std::unique_ptr<link::UploadObserver> shown;
  JsonEventHost* jsonHost = nullptr;  // shown, with --json
  std::error_code portError;          // written by the worker's thread before its end
  std::string hint;    // why the port did not open or the bootloader never answered, once it ended
  std::string detail;  // the outcome's detail, or what the line did when nothing answered
  std::unique_ptr<BoardSession> session;
  bool ended = false;
  BoardRow row;
};

}  // namespace

std::filesystem::path UploadLogPathForDevice(const std::filesystem::path& log,
                                             const std::string& device,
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

std::string SummaryTable(std::span<const BoardRow> boards) {
  struct Row {
    std::string device, outcome, time, log;
  };
  std::vector<Row> rows{{"device", "outcome", "time", "log"}};
  for (const BoardRow& board : boards) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", board.seconds);
    rows.push_back({EscapeControls(board.device), EscapeControls(board.message), time,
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

link::Result UploadToBoards(const BoardsRun& run, const image::CodeTable& table,
                            const WorkerStarter& start,
                            const std::function<bool()>& cancelRequested, std::FILE* out,
                            std::FILE* err) {
  const std::size_t totalFrames =
      FrameCount(table, run.upload.protectBootloader, run.upload.mergedFrameWords);
  JsonEventWriter events(out);
  BoardLines lines(err, run.display, run.ports);
  link::SystemClock clock;

  std::vector<std::filesystem::path> logs;
  std::vector<std::unique_ptr<Board>> boards;
  for (std::size_t index = 0; index < run.ports.size(); ++index) {
    auto board = std::make_unique<Board>();
    board->device = run.ports[index].device;
    board->log = UploadLogPathForDevice(run.logPath, board->device, logs);
    if (run.display == BoardDisplay::kJson) {
      auto host = std::make_unique<JsonEventHost>(events, board->device);
      host->WritePort(run.ports[index]);
      board->jsonHost = host.get();
      board->shown = std::move(host);
    } else {
      board->shown = std::make_unique<BoardLineHost>(lines, index, totalFrames);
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
    board->session = std::make_unique<BoardSession>(
        BoardUpload{run.upload, opener, board->log, run.hexPath}, table, *board->shown, clock);
    boards.push_back(std::move(board));
  }

  const auto begin = SteadyClock::now();
  for (auto& board : boards) board->session->Start(start);
  std::size_t running = boards.size();
  while (running > 0) {
    if (cancelRequested())
      for (auto& board : boards) board->session->RequestCancel();
    for (auto& board : boards) {
      if (board->ended || !board->session->WaitForEnd(std::chrono::milliseconds(0))) continue;
      board->ended = true;
      --running;
      const link::Outcome& outcome = board->session->Ended();
      board->row = {board->device, outcome.message,
                    std::chrono::duration<double>(SteadyClock::now() - begin).count(), board->log};
      const link::OutcomeTelling telling = link::TellOutcome(
          outcome, {.device = board->device, .portError = board->portError, .presentPorts = [] {
                      return link::ListSerialPorts();
                    }});
      board->hint = board->jsonHost != nullptr ? telling.ScriptHint() : telling.PersonHint();
      link::Outcome told = outcome;
      told.detail = telling.detail;
      board->detail = told.detail;
      if (board->jsonHost != nullptr)
        board->jsonHost->WriteEnd(told, board->hint, ExitStatusOf(outcome.result), board->log);
    }
    if (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<BoardRow> rows;
  std::vector<link::Result> results;
  for (const auto& board : boards) {
    rows.push_back(board->row);
    results.push_back(board->session->Ended().result);
  }
  if (run.display != BoardDisplay::kJson) {
    std::fputs(SummaryTable(rows).c_str(), out);
    std::fflush(out);
    // What the table has no room for: where a failure happened and what to check.
    for (const auto& board : boards) {
      const std::string& detail = board->detail;
      if (!detail.empty())
        std::fprintf(err, "%s: %s\n", EscapeControls(board->device).c_str(),
                     EscapeControls(detail).c_str());
      if (!board->hint.empty())
        std::fprintf(err, "%s: %s\n", EscapeControls(board->device).c_str(), board->hint.c_str());
    }
  }
  return WorstResult(results);
}

}  // namespace picupload::cli
