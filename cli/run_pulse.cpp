/*
 * Adapts a port and a clock to the common PulseToRun: its line changes go to SetLine and its waits
 * to the clock's Sleep.
 */
#include "cli/run_pulse.h"

namespace picupload::cli {

RunPulse PulseToRun(link::SerialPort& port, const ResetStrategy& strategy, link::Clock& clock) {
  return picupload::PulseToRun(
      strategy, [&](ResetLine line, bool asserted) { port.SetLine(line, asserted); },
      [&](std::chrono::milliseconds length) { clock.Sleep(length); });
}

}  // namespace picupload::cli
