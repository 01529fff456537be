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

}  // namespace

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
    if (display_ == BoardDisplay::kQuiet) return;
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

  void Warn(std::size_t board, const std::string& text) { Say(board, "warning: ", text); }

  // A line of the program's own about one board; `kind` goes before the device ("warning: ").
  void Say(std::size_t board, const char* kind, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (display_ == BoardDisplay::kQuiet) return;
    // On a terminal the line goes above the block, which is drawn again below it.
    if (display_ == BoardDisplay::kTerminal) std::fprintf(out_, "\033[%zuA\r\033[J", lines_.size());
    std::fprintf(out_, "picupload-cli: %s%s: %s\n", kind, names_[board].c_str(),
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

namespace {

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

BoardLinesSink::BoardLinesSink(std::FILE* out, std::FILE* err, BoardDisplay display,
                               const RunPlan& plan, std::size_t totalFrames)
    : RunSink(err),
      out_(out),
      display_(display),
      plan_(plan),
      totalFrames_(totalFrames),
      hosts_(plan.slots.size()),
      rows_(plan.slots.size()),
      told_(plan.slots.size()) {}

BoardLinesSink::~BoardLinesSink() = default;

void BoardLinesSink::Begin() {
  std::vector<PolledPort> ports;
  for (const BoardSlot& slot : plan_.slots) ports.push_back(slot.port);
  lines_ = std::make_unique<BoardLines>(err_, display_, ports);
}

link::UploadObserver& BoardLinesSink::Board(std::size_t slot, int, bool) {
  hosts_[slot] = std::make_unique<BoardLineHost>(*lines_, slot, totalFrames_);
  return *hosts_[slot];
}

int BoardLinesSink::Ended(std::size_t slot, const BoardEnd& end) {
  rows_[slot] = {plan_.slots[slot].port.device, end.told.message, end.seconds, end.log};
  told_[slot] = {end.told.detail, end.hint};
  return end.afterSuccess ? end.afterSuccess(nullptr) : end.exitStatus;
}

void BoardLinesSink::Pulsed(std::size_t slot, const RunPulse& pulse) {
  lines_->Say(slot, pulse.Pulsed() ? "" : "warning: ", pulse.Text());
}

void BoardLinesSink::Finish(const BoardTally&) {
  std::fputs(SummaryTable(rows_).c_str(), out_);
  std::fflush(out_);
  // What the table has no room for: where a failure happened and what to check.
  for (std::size_t slot = 0; slot < rows_.size(); ++slot) {
    const std::string device = EscapeControls(rows_[slot].device);
    if (!told_[slot].detail.empty())
      std::fprintf(err_, "%s: %s\n", device.c_str(), EscapeControls(told_[slot].detail).c_str());
    if (!told_[slot].hint.empty())
      std::fprintf(err_, "%s: %s\n", device.c_str(), told_[slot].hint.forPerson.c_str());
  }
}

}  // namespace picupload::cli
