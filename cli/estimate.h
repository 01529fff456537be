#pragma once
// How long the rest of an upload will take, from how long its frames have taken so far.
#include <cstddef>
#include <optional>
#include <string>

namespace picupload::cli {

// Seconds left once `framesDone` of `totalFrames` frames took `secondsSinceFirstFrame` from the
// first frame's start: frames left times the mean round trip so far. None before the first
// frame is acknowledged, when no time has passed or when no frame is left.
std::optional<double> RemainingSeconds(std::size_t framesDone, std::size_t totalFrames,
                                       double secondsSinceFirstFrame);

// "ETA 3.2 s"
std::string EtaText(double seconds);

}  // namespace picupload::cli
