/*
 * Runs the command-line tool's command in this process against fake serial ports that answer from
 * scripted boards, with every timeout spent on a shared virtual clock. RunInProcess parses the
 * arguments and hands RunCommand an environment whose hooks open a FakeBoardPort for uploads and a
 * FakeProgramPort for the monitor, while both output streams go to temporary files. The ports
 * report back through shared state: each device's taken frames, the list of modem-line changes,
 * and a frame counter that can raise a cancel. All of it is copied into the result after
 * RunCommand returns.
 */
#include "tests/cli/in_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cli/cli_options.h"
#include "cli/upload_command.h"
#include "link/programming_worker.h"

namespace picupload::support {

// The bluetooth flag only chooses which link timeouts Read spends when it cannot fill a buffer.
FakeBoardPort::FakeBoardPort(FakeBench bench, link::Clock& clock, bool bluetooth,
                             std::shared_ptr<TakenFrames> taken, LineChangeHook onLine,
                             std::function<void()> onFrame)
    : bench_(std::move(bench)),
      clock_(clock),
      timeouts_(link::TimeoutsFor(bluetooth)),
      taken_(std::move(taken)),
      onLine_(std::move(onLine)),
      onFrame_(std::move(onFrame)) {}

void FakeBoardPort::SetLine(link::ResetLine line, bool asserted) {
  CheckPlugged();
  // Only the bench's first board decides whether the adapter has modem lines; without them the
  // change goes to the base class's SetLine and is not recorded.
  const bool modemLines = !bench_.boards.empty() && bench_.boards.front().modemLines;
  if (!modemLines) return link::SerialPort::SetLine(line, asserted);
  if (onLine_) onLine_(line, asserted);
}

std::size_t FakeBoardPort::DiscardInput() {
  CheckPlugged();
  const std::size_t waiting = pending_.size();
  pending_.clear();
  return waiting;
}

// The adapter goes missing exactly when board `unpluggedBefore` is due to connect, with the same
// test Poll uses; since Write checks this before calling Poll, that board never connects. Once
// set, unplugged_ stays set, so every later call throws.
void FakeBoardPort::CheckPlugged() {
  if (!unplugged_ && bench_.unpluggedBefore != 0 && board_ == bench_.unpluggedBefore &&
      !connected_ && clock_.Now() >= connectsAt_)
    unplugged_ = true;
  if (unplugged_) throw link::PortError("Unable to read from the fake board: Input/output error");
}

// Handles one poll: connects the next board once its time has come, removes an answered board, or
// answers or chatters. While no board is connected, or after the last board, a poll gets no reply.
void FakeBoardPort::Poll() {
  if (!connected_ && board_ < bench_.boards.size() && clock_.Now() >= connectsAt_) {
    connected_ = true;
    polls_ = 0;
  }
  if (!connected_ || board_ >= bench_.boards.size()) return;
  if (answered_) {
    // Polled again after its frames: the board is being removed; the next comes later.
    answered_ = false;
    connected_ = false;
    if (bench_.onRemoved) bench_.onRemoved(board_);
    ++board_;
    connectsAt_ = clock_.Now() + bench_.swapPause;
    return;
  }
  const FakeBoard& board = bench_.boards[board_];
  // With answerOn 3, polls one and two get the chatter and poll three gets "1K"; the new empty
  // entry in taken_ then collects this board's frames.
  if (board.answerOn > 0 && ++polls_ == board.answerOn) {
    answered_ = true;
    taken_->emplace_back();
    pending_.insert(pending_.end(), {'1', 'K'});
    return;
  }
  // When answerOn is positive the count was already raised in the test above; with 0 it still
  // counts, though the board never answers.
  if (board.answerOn == 0) ++polls_;
  pending_.insert(pending_.end(), board.chatter.begin(), board.chatter.end());
}

void FakeBoardPort::Write(std::span<const std::uint8_t> bytes) {
  CheckPlugged();
  // The opening frame, sent once per upload before the first poll, is not answered.
  if (opening_.empty()) opening_.assign(bytes.begin(), bytes.end());
  if (std::ranges::equal(bytes, opening_)) return;
  if (bytes.size() == 1 && bytes[0] == 0xC1) return Poll();
  // Any other write is a code frame, recorded only between a board's "1K" and its removal; before
  // that it is dropped unanswered.
  if (!answered_) return;
  auto& frames = taken_->back();
  frames.emplace_back(bytes.begin(), bytes.end());
  if (onFrame_) onFrame_();
  // frames_ counts the whole session from 1, so unpluggedAfterFrames 0 never matches; the frame
  // that reaches the limit is recorded but gets no reply.
  if (++frames_ == bench_.unpluggedAfterFrames) {
    unplugged_ = true;
    return;
  }
  const int refused = bench_.boards[board_].refuseFrame;
  // frames.size() is this board's 1-based frame number: refuseFrame 2 answers "N" to its second
  // frame and "K" to every other, and 0 matches none.
  pending_.push_back(static_cast<int>(frames.size()) == refused ? 'N' : 'K');
}

std::size_t FakeBoardPort::Read(std::span<std::uint8_t> buffer) {
  CheckPlugged();
  std::size_t got = 0;
  while (got < buffer.size() && !pending_.empty()) {
    buffer[got++] = pending_.front();
    pending_.pop_front();
  }
  // A short read costs one read timeout of virtual time, so waiting on a silent board moves the
  // clock on instead of blocking.
  if (got < buffer.size()) clock_.Sleep(timeouts_.readConstant);
  return got;
}

namespace {

// A stream whose text is read back once the run ended.
class CapturedStream {
 public:
  // tmpfile gives an unnamed file that goes away on fclose; a null result aborts the run.
  CapturedStream() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("no temporary file for a stream");
  }
  ~CapturedStream() { std::fclose(file_); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* File() { return file_; }
  // Flushing and rewinding first makes output still buffered in the FILE count; every call returns
  // the whole file from its start.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) text.append(chunk, n);
    return text;
  }

 private:
  std::FILE* file_;
};

// The board's port as --monitor opens it again: its program, reset by a pulse of a line (a
// change and its undoing), prints once; then the line is quiet.
class FakeProgramPort final : public link::SerialPort {
 public:
  FakeProgramPort(FakeBoard board, link::Clock& clock, LineChangeHook onLine)
      : board_(std::move(board)), clock_(clock), onLine_(std::move(onLine)) {}
  void SetLine(link::ResetLine line, bool asserted) override {
    if (!board_.modemLines) return link::SerialPort::SetLine(line, asserted);
    if (onLine_) onLine_(line, asserted);
    // changes_ counts changes of all lines together, so every second change completes a pulse:
    // DTR+ then DTR- queues the program once, and a later RTS+, RTS- queues it again.
    if (++changes_ % 2 == 0) pending_ += board_.program;
  }
  void Flush() override {}
  std::size_t DiscardInput() override { return std::exchange(pending_, {}).size(); }
  void Write(std::span<const std::uint8_t>) override {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    const std::size_t got = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), got, buffer.begin());
    pending_.erase(0, got);
    // As in FakeBoardPort, a short read spends a read timeout on the clock, here always the
    // non-Bluetooth one.
    if (got < buffer.size()) clock_.Sleep(link::TimeoutsFor(false).readConstant);
    return got;
  }
  void Close() override {}

 private:
  FakeBoard board_;
  link::Clock& clock_;
  LineChangeHook onLine_;
  std::string pending_;
  int changes_ = 0;
};

}  // namespace

InProcessResult RunInProcess(const std::vector<std::string>& args, const InProcessSystem& system) {
  std::vector<const char*> argv = {"picupload-cli"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  const cli::Options options = cli::ParseArguments(static_cast<int>(argv.size()), argv.data());
  CapturedStream out, err;
  SharedVirtualClock clock;
  // One TakenFrames per device, shared by every port opened on it, so frames from ports reopened
  // on one device accumulate together.
  std::map<std::string, std::shared_ptr<TakenFrames>> frames;
  std::mutex framesMutex;
  std::vector<LineChange> lineChanges;
  std::mutex lineChangesMutex;
  // Each port's modem-line changes, with the virtual time and how much was printed by then.
  const auto lineHook = [&](const std::string& device, bool onMonitor) -> LineChangeHook {
    return [&, device, onMonitor](link::ResetLine line, bool asserted) {
      std::lock_guard lock(lineChangesMutex);
      std::fflush(out.File());
      // Flushing first makes ftell count everything printed so far; a failing ftell returns -1,
      // which is stored as 0.
      const long printed = std::ftell(out.File());
      lineChanges.push_back({device, std::string(ResetLineSignal(line)) + (asserted ? "+" : "-"),
                             clock.Now(), static_cast<std::size_t>(std::max(printed, 0L)),
                             onMonitor});
    };
  };
  std::atomic<int> framesTaken{0};
  std::atomic<bool> canceled{false};
  const auto onFrame = [&] {
    // The counter spans every port and starts at 1, so cancelAfterFrames 0 never fires and only
    // the exact count cancels.
    if (++framesTaken != system.cancelAfterFrames) return;
    canceled = true;
    // The run loop passes a cancel on to the workers between its waits of 20 ms of real time:
    // the worker's thread holds still until it has, as a slow chip would.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  cli::CommandEnvironment env{
      .out = out.File(),
      .err = system.oneStream ? out.File() : err.File(),
      .cancelRequested = [&] { return canceled.load(); },
      .catchCancelSignals = [] {},
      .startWorker = [](link::ProgrammingWorker& worker) { worker.Start(); },
      .askOverlap = [] { return false; },
      .loadDevices = [&] { return link::DeviceMap(system.devices); },
      .loadSavedPort = [] { return std::optional<SavedPort>(); },
      .settingsName = system.settingsName,
      .isSettingsFile = [](const std::filesystem::path&) { return false; },
      .clock = &clock,
      .openDevice = [&](const std::string& device,
                        bool bluetooth) -> std::unique_ptr<link::SerialPort> {
        FakeBench bench;
        // A device in boards becomes a bench of that single board; benches are searched only when
        // boards lacks the device, and a device in neither fails to open with ENOENT.
        if (const auto board = system.boards.find(device); board != system.boards.end())
          bench.boards = {board->second};
        else if (const auto found = system.benches.find(device); found != system.benches.end())
          bench = found->second;
        else
          throw link::PortOpenError(device,
                                    std::make_error_code(std::errc::no_such_file_or_directory));
        // Several boards open their ports at once, each on its worker's thread.
        std::lock_guard lock(framesMutex);
        auto& taken = frames[device];
        if (!taken) taken = std::make_shared<TakenFrames>();
        return std::make_unique<FakeBoardPort>(bench, clock, bluetooth, taken,
                                               lineHook(device, false), onFrame);
      },
      .openMonitor = [&, refused = 0](const std::string& device, bool,
                                      int) mutable -> std::unique_ptr<link::SerialPort> {
        const auto board = system.boards.find(device);
        // Devices found only in benches cannot be monitored. refused counts only opens of known
        // boards: with monitorOpensRefused 2, the first two opens fail and the third succeeds.
        if (board == system.boards.end() || refused++ < system.monitorOpensRefused)
          throw link::PortOpenError(device,
                                    std::make_error_code(std::errc::no_such_file_or_directory));
        return std::make_unique<FakeProgramPort>(board->second, clock, lineHook(device, true));
      },
      .latencyNote = [&](const std::string&) { return system.latencyNote; },
      .listPorts = [] { return std::vector<link::PortInfo>{}; }};
  InProcessResult result;
  result.status = cli::RunCommand(options, env);
  result.out = out.Text();
  result.err = err.Text();
  // Each device's frames are copied out of the shared list, so the result keeps its own data.
  for (const auto& [device, taken] : frames) result.frames[device] = *taken;
  result.lineChanges = lineChanges;
  return result;
}

}  // namespace picupload::support
