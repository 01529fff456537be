#pragma once
// What the command line tells, beyond the outcome's own text, of a port that did not open and
// of a bootloader that never answered: the same for one board, several and board after board.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/console_text.h"
#include "link/port_list.h"
#include "link/programming_worker.h"

namespace picupload::cli {

// The port doctor's hint for `device`, which did not open with `error`, and where port numbers
// are mapped when it is missing.
Hint PortOpenHint(std::error_code error, const std::string& device,
                  const std::string& settingsName);

// What to do about an upload log `log` that the outcome's failure was about (a file another user
// owns, a full disk); empty for any other failure.
Hint LogHint(const link::Outcome& outcome, const std::filesystem::path& log);

// What an outcome whose polls went unanswered on `device` is told with: the outcome with the
// diagnosis's detail where it had none, and the diagnosis's hint. `present`: the serial ports
// present now.
struct NeverAnsweredTelling {
  link::Outcome told;
  Hint hint;
};
NeverAnsweredTelling TellNeverAnswered(const link::Outcome& outcome, const std::string& device,
                                       std::vector<link::PortInfo> present);

}  // namespace picupload::cli
