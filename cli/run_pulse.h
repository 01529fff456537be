#pragma once
// picupload-cli --run: after a successful upload, the board's reset line pulsed once so that the
// new program starts, as a power cycle would start it.
#include "common/board_values.h"
#include "link/clock.h"
#include "link/serial_port.h"

namespace picupload::cli {

// Pulses the line of `strategy` once on `port`, timed by `clock`; a line that cannot be pulsed
// is returned, not thrown.
RunPulse PulseToRun(link::SerialPort& port, const ResetStrategy& strategy, link::Clock& clock);

}  // namespace picupload::cli
