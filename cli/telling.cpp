#include "cli/telling.h"

#include "link/detection_doctor.h"
#include "link/port_doctor.h"

namespace picupload::cli {

Hint PortOpenHint(std::error_code error, const std::string& device,
                  const std::string& settingsName) {
  std::string hint = link::PortDoctorText(error, device, *link::LiveSystemFacts());
  // Which file maps the numbers, and the other ways to name the board's port.
  if (link::PortTroubleOf(error) == link::PortTrouble::kMissing && !hint.empty())
    hint += "\n  port numbers are mapped in " + settingsName +
            "; picupload-cli --list-ports lists the ports present, --device PATH opens one by "
            "its name";
  return PersonHint(hint);
}

NeverAnsweredTelling TellNeverAnswered(const link::Outcome& outcome, const std::string& device,
                                       std::vector<link::PortInfo> present) {
  const link::DetectionDiagnosis diagnosis =
      link::DiagnoseDetectionOn(outcome.detection, device, std::move(present));
  NeverAnsweredTelling telling{outcome, PlainHint(diagnosis.hint)};
  if (telling.told.detail.empty()) telling.told.detail = diagnosis.detail;
  return telling;
}

}  // namespace picupload::cli
