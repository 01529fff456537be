#pragma once
// picupload-cli --run: after a successful upload, the board's reset line pulsed once so that the
// new program starts, as a power cycle would start it.
#include <string>

#include "common/board_values.h"
#include "link/clock.h"
#include "link/serial_port.h"

namespace picupload::cli {

// What the pulse after an upload did. Only the pulse is known: whether the line reaches the
// chip's MCLR, and the program started, only the board can show.
struct RunPulse {
  ResetStrategy strategy;
  // Why the line could not be pulsed (a port without modem lines); empty once it was.
  std::string failure;
  bool Pulsed() const { return failure.empty(); }
};

// Pulses the line of `strategy` once on `port`, timed by `clock`. A line that cannot be pulsed
// is returned, not thrown: the upload's success stands, and the board is switched off and on.
RunPulse PulseToRun(link::SerialPort& port, const ResetStrategy& strategy, link::Clock& clock);

// What a person reads of it: "pulsed the DTR line for 50 ms to reset the board and start the new
// program", or for a line that did nothing, why and what to do instead.
std::string RunPulseText(const RunPulse& pulse);

}  // namespace picupload::cli
