#pragma once
// What picupload-cli prints of its own and what it reads back from the user: the lines of a
// failure, the answer to its one question.
#include <string>
#include <string_view>

#include "common/escape.h"

namespace picupload::cli {

// Only an explicit "y" or "yes", in any case, with blanks around it, says yes.
bool IsExplicitYes(std::string_view answer);

// The lines printed on a failed upload: the outcome exactly as the worker gave it (control
// characters escaped), then the worker's detail and the hint, each on a line of its own when
// there is one.
std::string FailureText(const std::string& outcome, const std::string& detail,
                        const std::string& hint);

}  // namespace picupload::cli
