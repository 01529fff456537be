#pragma once
// Plays the chip on a pseudo-terminal: the host opens the slave path like a serial port.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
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
  bool answerEveryPoll = false;  // polls after the answer are answered again, not frame data
  std::string chatter;           // text the chip's program writes at each unanswered poll
  std::chrono::microseconds ackDelay{0};  // before every acknowledgement
  int nakFrame = 0;                       // frame (1-based) answered "N"
  int silentFrame = 0;                    // frame never answered
  int hangUpAfter = 0;                    // hang up once this many frames were acknowledged
  int baud = 0;                           // pace bytes at this rate, 10 bits a byte; 0 = instant
  std::chrono::microseconds flashWritePer4Words{0};
  std::filesystem::path link;  // symlink to the slave path, kept up to date
};

struct FrameSeen {
  std::uint16_t address = 0;
  std::size_t length = 0;
  double firstByteUs = 0;  // since the session began
  double replyUs = -1;     // when the reply went out; -1 when none did
  char reply = 0;          // 'K', 'N' or 0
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
  // Waits until `count` sessions have ended; false on timeout.
  bool WaitForSessions(std::size_t count, std::chrono::milliseconds timeout) const;

  std::array<std::uint16_t, kMemoryWords> Memory() const;
  std::bitset<kMemoryWords> Written() const;
  std::string DumpHex() const;
  std::string ReportJson() const;
  // Back to a healthy chip: the fault options are cleared, from the next session on.
  void ClearFaults();

  void Stop();

 private:
  void OpenTerminal();
  void Serve();
  void EndSession(bool hungUp);
  void SendPaced(const std::vector<std::uint8_t>& bytes);
  double SinceSessionUs() const;

  SimOptions options_;
  mutable std::mutex mutex_;
  BootloaderModel model_;
  picupload::UniqueFd master_;
  std::string slavePath_;
  bool inSession_ = false;
  std::chrono::steady_clock::time_point sessionStart_;
  double frameStartUs_ = 0;
  SessionReport current_;
  std::vector<SessionReport> sessions_;
  int acknowledged_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace picboot
