#pragma once
// How long the rest of an upload will take, from how long its frames have taken so far.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace picupload::cli {

// Seconds left once `framesDone` of `totalFrames` frames took `secondsSinceFirstFrame` from the
// first frame's start: frames left times the mean round trip so far. None before the first
// frame is acknowledged, when no time has passed or when no frame is left.
std::optional<double> RemainingSeconds(std::size_t framesDone, std::size_t totalFrames,
                                       double secondsSinceFirstFrame);

// The clock of the time left: started when the chip answers, read after each frame.
class RemainingTime {
 public:
  void Start() { since_ = std::chrono::steady_clock::now(); }
  // RemainingSeconds from the start; none before it.
  std::optional<double> After(std::size_t framesDone, std::size_t totalFrames) const;

 private:
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// "ETA 3.2 s"
std::string EtaText(double seconds);

}  // namespace picupload::cli
