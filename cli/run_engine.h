#pragma once
// The command line's one run loop. A plan names the board slots (one, or several at once) and the
// sequence (once, or board after board until a count or a cancel); the loop runs it over a Clock
// and the slots' ports (cli/port_factory.h), and tells everything through one sink: the
// terminal's, the board lines of several boards, or JSON.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/board_run.h"
#include "cli/console_text.h"
#include "cli/json_events.h"
#include "cli/port_factory.h"
#include "cli/repeat.h"
#include "cli/run_pulse.h"
#include "common/board_values.h"
#include "image/code_table.h"
#include "link/clock.h"
#include "link/port_list.h"
#include "link/programming_worker.h"

namespace picupload::cli {

struct BoardSlot {
  PolledPort port;            // told before its first poll; its device is the one opened
  std::filesystem::path log;  // its upload log
};

// Pulses the reset line once on a port the board's new program talks on, and tells it; true
// when the line took the pulse, false when it did not or there is none to pulse.
using PulseToStart = std::function<bool(link::SerialPort& port)>;

struct RunPlan {
  std::vector<BoardSlot> slots;  // one, or several at once
  // Board after board on the first slot, its port kept open; else each slot once.
  bool boardAfterBoard = false;
  int boardCount = 0;  // board after board: boards before the run ends; 0: until a cancel
  link::UploadOptions upload;
  std::filesystem::path hexPath;  // no log may be it
  std::filesystem::path logPath;  // board after board: the boards' record is beside it
  // Each slot once (--run): after a board's success, its reset line is pulsed once so that its
  // new program starts; after a failure or a cancel, never. No line: nothing is pulsed.
  ResetStrategy runAfterSuccess;
  // One board, once: what follows a success (the monitor), given the JSON events when there are
  // any and what pulses the line of runAfterSuccess on the port it opens (nothing when there is
  // none to pulse), so that nothing the program says at its start is missed; returns the exit
  // status. `kept` is the port the upload kept open for it (PortSetup::keepOpen), else null.
  // Empty: nothing, but the pulse on the port the upload kept open.
  std::function<int(JsonEventHost* events, const PulseToStart& pulse, link::SerialPort* kept)>
      afterSuccess;
};

// How one board's upload ended, as a sink tells it.
struct BoardEnd {
  link::Outcome told;  // with the diagnosis's detail where the polls went unanswered
  Hint hint = {};
  int exitStatus = 1;
  std::filesystem::path log;
  double seconds = 0;  // since the slots started
  // Set after a success only: the reset pulse (--run) and the monitor, once the success is told;
  // returns the exit status.
  std::function<int(JsonEventHost* events)> afterSuccess = {};
};

// What a run shows. Board() observers are called on the workers' threads, the rest on the
// loop's.
class RunSink {
 public:
  explicit RunSink(std::FILE* err) : err_(err) {}
  virtual ~RunSink() = default;
  // Before the first poll: the slots' ports.
  virtual void Begin() {}
  // What shows slot `slot`'s upload; `board`: its number in the boards' record (0 when boards
  // are not counted); `first`: the run's first board.
  virtual link::UploadObserver& Board(std::size_t slot, int board, bool first) = 0;
  // A board's upload ended; returns the exit status (the monitor may change it).
  virtual int Ended(std::size_t slot, const BoardEnd& end) = 0;
  // Board after board: a board without an answer, not counted, stops the run.
  virtual void Stopped(const link::Outcome& outcome, const Hint& hint,
                       const std::filesystem::path& log) = 0;
  virtual void Leaving() {}
  virtual void Next(const BoardTally& tally) { (void)tally; }
  virtual void DeviceLost(const std::string& text) = 0;
  // Board after board: board `board`'s line could not be added to the record, which ends the
  // run in place of Finish: a tally the record does not bear out is worse than none.
  virtual void RecordFailed(int board, const std::string& failure) = 0;
  // After slot `slot`'s success, its reset line was pulsed (or could not be) to start the new
  // program; told after the success, before what the monitor prints.
  virtual void Pulsed(std::size_t slot, const RunPulse& pulse) = 0;
  // Last, unless the record failed.
  virtual void Finish(const BoardTally& tally) { (void)tally; }
  // The program's own lines on standard error, in every mode.
  void Say(const std::string& text);
  void Warn(const std::string& text);

 protected:
  std::FILE* err_;
};

// The edges of the loop: time, ports, threads, cancel and the system's port list.
struct RunSeams {
  link::Clock& clock;
  const PortSetup& ports;
  WorkerStarter start;
  std::function<bool()> canceled;
  std::function<std::vector<link::PortInfo>()> listPorts;
};

// Runs the plan and returns the exit status. Board after board throws Error, before any board,
// when the boards' record cannot be kept.
int RunPlanned(const RunPlan& plan, const image::CodeTable& table, RunSink& sink,
               const RunSeams& seams);

}  // namespace picupload::cli
