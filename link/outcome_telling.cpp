#include "link/outcome_telling.h"

#include "link/detection_doctor.h"
#include "link/port_doctor.h"

namespace picupload::link {

std::string OutcomeTelling::PersonHint() const {
  if (!detectionHint.empty()) return "hint: " + detectionHint;
  return portHint;
}

std::string OutcomeTelling::ScriptHint() const {
  if (!detectionHint.empty()) return detectionHint;
  return portHint;
}

std::string TellPortNotOpened(std::error_code code, const std::string& device,
                              const std::string& mappedIn) {
  if (!code) return "";
  std::string hint = PortDoctorText(code, device, *LiveSystemFacts());
  if (mappedIn.empty() || PortTroubleOf(code) != PortTrouble::kMissing || hint.empty()) return hint;
#ifdef _WIN32
  // Windows names the ports itself: no file maps their numbers.
  hint += "\n  picupload-cli --list-ports lists the ports present and their COM numbers";
#else
  // Which file maps the numbers, and the other ways to name the board's port.
  hint += "\n  port numbers are mapped in " + mappedIn +
          "; picupload-cli --list-ports lists the ports present, --device PATH opens one by "
          "its name";
#endif
  return hint;
}

OutcomeTelling TellOutcome(const Outcome& outcome, const TellingFacts& facts) {
  OutcomeTelling told{.message = outcome.message, .detail = outcome.detail};
  told.portHint = TellPortNotOpened(
      facts.portError, facts.portErrorDevice.empty() ? facts.device : facts.portErrorDevice,
      facts.mappedIn);
  if (outcome.NeverAnswered()) {
    std::vector<PortInfo> present;
    try {
      if (facts.presentPorts) present = facts.presentPorts();
    } catch (const std::exception&) {
      // Without the list the other ports go unnamed; the rest of the diagnosis holds.
    }
    const DetectionDiagnosis diagnosis =
        DiagnoseDetectionOn(outcome.detection, facts.device, std::move(present));
    if (told.detail.empty()) told.detail = diagnosis.detail;
    told.detectionHint = diagnosis.hint;
  }
  return told;
}

}  // namespace picupload::link
