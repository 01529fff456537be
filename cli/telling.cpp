#include "cli/telling.h"

#include "common/file_hint.h"
#include "link/detection_doctor.h"
#include "link/port_doctor.h"

namespace picupload::cli {

Hint PortOpenHint(std::error_code error, const std::string& device,
                  const std::string& settingsName) {
  std::string hint = link::PortDoctorText(error, device, *link::LiveSystemFacts());
#ifdef _WIN32
  // Windows names the ports itself: no file maps their numbers.
  (void)settingsName;
  if (link::PortTroubleOf(error) == link::PortTrouble::kMissing && !hint.empty())
    hint += "\n  picupload-cli --list-ports lists the ports present and their COM numbers";
#else
  // Which file maps the numbers, and the other ways to name the board's port.
  if (link::PortTroubleOf(error) == link::PortTrouble::kMissing && !hint.empty())
    hint += "\n  port numbers are mapped in " + settingsName +
            "; picupload-cli --list-ports lists the ports present, --device PATH opens one by "
            "its name";
#endif
  return PersonHint(hint);
}

Hint LogHint(const link::Outcome& outcome, const std::filesystem::path& log) {
  if (outcome.Succeeded() || !outcome.osError) return {};
  return PersonHint(UploadLogHint(outcome.osError, log, LogChoice::kOption));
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
