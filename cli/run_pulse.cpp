#include "cli/run_pulse.h"

namespace picupload::cli {

RunPulse PulseToRun(link::SerialPort& port, const ResetStrategy& strategy, link::Clock& clock) {
  RunPulse pulse{.strategy = strategy, .failure = {}};
  try {
    strategy.Pulse([&](ResetLine line, bool asserted) { port.SetLine(line, asserted); },
                   [&](std::chrono::milliseconds length) { clock.Sleep(length); });
  } catch (const link::PortError& e) {
    pulse.failure = e.what();
  }
  return pulse;
}

std::string RunPulseText(const RunPulse& pulse) {
  if (!pulse.Pulsed())
    return "No reset pulse after the upload: " + pulse.failure +
           "; switch the board off and on to start the new program";
  return "pulsed " + pulse.strategy.Description() + (pulse.strategy.inverted ? "," : "") + " for " +
         std::to_string(ResetStrategy::kPulse.count()) +
         " ms to reset the board and start the new program";
}

}  // namespace picupload::cli
