#pragma once
// picupload-cli's command run in this process, over fake boards in virtual time: what a mode
// prints and returns, without a process, a pseudo-terminal or a real timeout.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/clock.h"
#include "link/serial_port.h"

namespace picupload::support {

// Virtual time that several workers may share: a sleep moves it on at once.
class SharedVirtualClock final : public link::Clock {
 public:
  void Sleep(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  std::chrono::milliseconds Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds now_{0};
};

// A board behind a port: its bootloader answers poll `answerOn` with "1K" (0: never) and each
// code frame with "K", but frame `refuseFrame` (1-based; 0: none) with "N"; until it answers,
// its program writes `chatter` at each poll.
struct FakeBoard {
  int answerOn = 1;
  std::string chatter = {};
  int refuseFrame = 0;
  // Its adapter has modem lines, whose changes are recorded; without them a change is refused, as
  // a pseudo-terminal refuses it.
  bool modemLines = false;
  // What its new program prints on the monitor's port once a pulse of a line has reset the chip.
  std::string program = {};
};

// A change of a modem line, as the host made it, in the order it came.
struct LineChange {
  std::string device;
  std::string change;            // "DTR+" asserted, "DTR-" released; "RTS+", "RTS-"
  std::chrono::milliseconds at;  // in virtual time
  // How much of standard output (with oneStream, of both streams) was written by then.
  std::size_t printedBefore = 0;
  bool onMonitor = false;  // on the port --monitor opened, not the upload's
  bool operator==(const LineChange&) const = default;
};
using LineChangeHook = std::function<void(link::ResetLine line, bool asserted)>;

// Boards one after another on one port, as on a bench: each is removed as soon as the host
// polls again after its frames, and the next is connected `swapPause` later.
struct FakeBench {
  std::vector<FakeBoard> boards;
  std::chrono::milliseconds swapPause{1500};
  // Called with the board's index (0-based) as it is removed.
  std::function<void(std::size_t board)> onRemoved = {};
  // The adapter is unplugged when board `unpluggedBefore` (0-based; 0: never) would connect,
  // or once `unpluggedAfterFrames` code frames of the whole session were taken (0: never):
  // every operation then fails.
  std::size_t unpluggedBefore = 0;
  int unpluggedAfterFrames = 0;
};

// The code frames each board of a bench took, board by board.
using TakenFrames = std::vector<std::vector<std::vector<std::uint8_t>>>;

// The boards' side of the line; a read that cannot be filled costs the link's read timeout.
class FakeBoardPort final : public link::SerialPort {
 public:
  FakeBoardPort(FakeBench bench, link::Clock& clock, bool bluetooth,
                std::shared_ptr<TakenFrames> taken, LineChangeHook onLine = {},
                std::function<void()> onFrame = {});
  void SetLine(link::ResetLine line, bool asserted) override;
  void Flush() override {}
  std::size_t DiscardInput() override;
  void Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Read(std::span<std::uint8_t> buffer) override;
  void Close() override {}

 private:
  void Poll();
  // Throws as an unplugged adapter does.
  void CheckPlugged();

  FakeBench bench_;
  link::Clock& clock_;
  link::LinkTimeouts timeouts_;
  std::shared_ptr<TakenFrames> taken_;
  LineChangeHook onLine_;
  std::function<void()> onFrame_;
  std::deque<std::uint8_t> pending_;
  std::vector<std::uint8_t> opening_;
  std::size_t board_ = 0;  // the board connected, or the next one while none is
  bool connected_ = true;
  std::chrono::milliseconds connectsAt_{0};
  int polls_ = 0;
  bool answered_ = false;
  int frames_ = 0;  // of the whole session
  bool unplugged_ = false;
};

struct InProcessResult {
  int status = -1;
  std::string out;
  std::string err;
  std::map<std::string, TakenFrames> frames;  // by device
  std::vector<LineChange> lineChanges;
};

struct InProcessSystem {
  // The boards by device; a device not named is missing (ENOENT).
  std::map<std::string, FakeBoard> boards;
  std::map<std::string, FakeBench> benches;
  // What is said of every adapter's latency timer; empty: nothing.
  std::string latencyNote;
  std::string settingsName = "picupload.ini";
  // Where port numbers lead, as the window's [Devices] section says.
  std::map<int, std::string> devices;
  // Standard error written into standard output, in the order a terminal shows both.
  bool oneStream = false;
  // A cancel comes once this many code frames were taken, by any board (0: never).
  int cancelAfterFrames = 0;
  // The monitor's first opens that fail, as a server still closing the upload's connection
  // turns the next one away.
  int monitorOpensRefused = 0;
};

// Runs `picupload-cli args...` in this process over `system`, in virtual time.
InProcessResult RunInProcess(const std::vector<std::string>& args, const InProcessSystem& system);

}  // namespace picupload::support
