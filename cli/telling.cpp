/*
 * Builds the hints the command line adds to a failure, each from the link layer's telling turned
 * into a Hint.
 */
#include "cli/telling.h"

#include "common/file_hint.h"
#include "link/outcome_telling.h"

namespace picupload::cli {

Hint PortOpenHint(std::error_code error, const std::string& device,
                  const std::string& settingsName) {
  return PersonHint(link::TellPortNotOpened(error, device, settingsName));
}

Hint LogHint(const link::Outcome& outcome, const std::filesystem::path& log) {
  // A success, or a failure with no system error, gets an empty Hint: only a failure about the log
  // itself has advice.
  if (outcome.Succeeded() || !outcome.osError) return {};
  return PersonHint(UploadLogHint(outcome.osError, log, LogChoice::kOption));
}

NeverAnsweredTelling TellNeverAnswered(const link::Outcome& outcome, const std::string& device,
                                       std::vector<link::PortInfo> present) {
  const link::OutcomeTelling told = link::TellOutcome(
      outcome, {.device = device, .presentPorts = [&present] { return std::move(present); }});
  NeverAnsweredTelling telling{outcome, PlainHint(told.detectionHint)};
  // Only the diagnosis's detail replaces the outcome's; its message and counts stay as they were.
  telling.told.detail = told.detail;
  return telling;
}

}  // namespace picupload::cli
