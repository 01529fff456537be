#pragma once
// Plays the chip on a pseudo-terminal: the host opens the slave path like a serial port.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "sim/bootloader_model.h"

namespace picboot {

struct SimOptions {
  int answerOn = 1;                         // poll that gets "1K"; 0 = never
  int noiseBytes = 0;                       // garbage sent in reply to each unanswered poll
  std::string pollReply = "1K";             // what the answered poll gets
  std::chrono::microseconds replyDelay{0};  // before the answer goes out (a slow link)
  // Polls after the answer, where a frame would begin, are answered again, not frame data.
  bool answerEveryPoll = false;
  std::string chatter;                    // text the chip's program writes at each unanswered poll
  std::chrono::microseconds ackDelay{0};  // before every acknowledgement
  int nakFrame = 0;                       // frame (1-based) answered "N"
  int silentFrame = 0;                    // frame never answered
  // Frame (1-based) whose answer goes out twice, the second `repeatAnswerAfter` later (at once:
  // right behind the first, in the same write): line noise that happens to read "K", or a link
  // that repeats a byte.
  int repeatAnswerFrame = 0;
  std::chrono::microseconds repeatAnswerAfter{0};
  // The second answer goes out instead as the next frame's first byte comes in: a stray "K"
  // just after the host sent a frame, whatever the host's own pace.
  bool repeatAnswerWithNextFrame = false;
  int hangUpAfter = 0;  // hang up once this many frames were acknowledged
  // Hang up once this many boards were taken away (see `boards`), when the next one would come:
  // an adapter unplugged while the host waits for the next board.
  int hangUpAfterBoards = 0;
  // A line that gives back every byte sent, as a loop-back plug or an adapter with local echo
  // does; no chip answers.
  bool echo = false;
  int baud = 0;  // pace bytes at this rate, 10 bits a byte; 0 = instant
  std::chrono::microseconds flashWritePer4Words{0};
  // Slow links, each added to every reply the chip sends:
  std::chrono::microseconds replyLatency{0};  // a fixed delay before the reply leaves
  // A USB adapter holds received bytes until its 62-byte packet is full or this long after the
  // last byte came in, so a short reply waits for the whole timer.
  std::chrono::microseconds usbLatencyTimer{0};
  // A Bluetooth link: bytes from the host reach the chip this much later, and replies reach the
  // host this much later.
  std::chrono::microseconds bluetoothDelay{0};
  // Boards served one after another on one line, for a host that flashes board after board:
  // once no frame has followed the last acknowledged one for `boardDoneAfter`, the board is
  // taken away (what it received meanwhile is lost with it) and the next, erased, answers polls
  // only after `swapPause`. 1: one chip, as long as the simulator runs.
  int boards = 1;
  std::chrono::microseconds swapPause{0};
  std::chrono::microseconds boardDoneAfter{std::chrono::milliseconds(300)};
  std::filesystem::path link;  // symlink to the slave path, kept up to date
  // The new program's own output: sent once, this long after the last acknowledged frame, to
  // the host that then has the line open (none: it is lost, as on a real line). The default is
  // about as quick as a person switches a board off and on, and later than the host's check that
  // the line stays quiet after the last answer.
  std::string sayAfterUpload;
  std::chrono::milliseconds sayAfterUploadDelay{1000};
};

struct FrameSeen {
  std::uint16_t address = 0;
  std::size_t length = 0;
  double firstByteUs = 0;  // since the session began
  double replyUs = -1;     // when the reply went out; -1 when none did
  char reply = 0;          // 'K', 'N' or 0
};

// What one board's chip holds.
struct BoardContents {
  std::array<std::uint16_t, kMemoryWords> memory;
  std::bitset<kMemoryWords> written;
};

struct SessionReport {
  int polls = 0;
  int naks = 0;
  int badSums = 0;
  bool hungUp = false;
  std::vector<FrameSeen> frames;
};

class Simulator {
 public:
  explicit Simulator(SimOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The device path a host opens; changes after a hang-up, when a new terminal replaces it.
  std::string SlavePath() const;

  // Sessions that have ended (the host closed the port or the line was hung up).
  std::vector<SessionReport> Sessions() const;
  // Waits until `count` sessions have ended; false on timeout, or at once when serving stopped.
  bool WaitForSessions(std::size_t count, std::chrono::milliseconds timeout) const;
  // Why the simulator stopped serving on its own (no new terminal could be made after a
  // hang-up); empty while it serves.
  std::string ServingFailure() const;

  std::array<std::uint16_t, kMemoryWords> Memory() const;
  // With several boards: every board served so far, the current one last.
  std::vector<BoardContents> Boards() const;
  std::bitset<kMemoryWords> Written() const;
  std::string DumpHex() const;
  std::string ReportJson() const;
  // Back to a healthy chip: the fault options are cleared, from the next session on.
  void ClearFaults();

  void Stop();

 private:
  void OpenTerminal();
  // Runs ServeUntilStopped on the serving thread; what it throws ends the serving, reported.
  void Serve();
  void ServeUntilStopped();
  void EndSession(bool hungUp);
  void SendPaced(const std::vector<std::uint8_t>& bytes);
  // Sends sayAfterUpload once its time has come.
  void SayAfterUploadIfDue();
  // Takes the current board away once it has gone quiet after its last acknowledged frame.
  void SwapBoardIfDone(std::chrono::steady_clock::time_point now);
  double SinceSessionUs() const;

  SimOptions options_;
  mutable std::mutex mutex_;
  BootloaderModel model_;
  picupload::UniqueFd master_;
  std::string slavePath_;
  bool inSession_ = false;
  std::chrono::steady_clock::time_point sessionStart_;
  double frameStartUs_ = 0;
  // The repeated answer waiting for the next frame (repeatAnswerWithNextFrame).
  std::vector<std::uint8_t> repeatAtNextFrame_;
  SessionReport current_;
  std::vector<SessionReport> sessions_;
  int acknowledged_ = 0;
  // When sayAfterUpload goes out; unset while no frame was acknowledged since it last went.
  std::optional<std::chrono::steady_clock::time_point> sayAt_;
  std::chrono::steady_clock::time_point lastFrameAt_;  // when the last frame was answered
  // When hangUpAfterBoards hangs up; unset until it was reached.
  std::optional<std::chrono::steady_clock::time_point> hangUpAt_;
  int boardAcknowledged_ = 0;  // frames the current board acknowledged
  std::vector<BoardContents> doneBoards_;
  std::chrono::steady_clock::time_point boardConnectedAt_;  // the next board answers from then
  std::string servingFailure_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace picboot
