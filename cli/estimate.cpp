/*
 * Estimates the time left by linear extrapolation from the mean time per acknowledged frame,
 * measured from the moment RemainingTime::Start was called.
 */
#include "cli/estimate.h"

#include <cstdio>

namespace picupload::cli {

std::optional<double> RemainingSeconds(std::size_t framesDone, std::size_t totalFrames,
                                       double secondsSinceFirstFrame) {
  // The negated comparison also rejects NaN seconds; e.g. 3 of 12 frames in 1.5 s gives 0.5 s per
  // frame and 4.5 s left.
  if (framesDone == 0 || framesDone >= totalFrames || !(secondsSinceFirstFrame > 0))
    return std::nullopt;
  const double perFrame = secondsSinceFirstFrame / static_cast<double>(framesDone);
  return perFrame * static_cast<double>(totalFrames - framesDone);
}

std::optional<double> RemainingTime::After(std::size_t framesDone, std::size_t totalFrames) const {
  if (!since_) return std::nullopt;
  const double sending =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - *since_).count();
  return RemainingSeconds(framesDone, totalFrames, sending);
}

std::string EtaText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "ETA %.1f s", seconds);
  return text;
}

}  // namespace picupload::cli
