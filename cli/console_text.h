#pragma once
// What picupload-cli prints of its own and what it reads back from the user: the lines of a
// failure, the answer to its one question.
#include <string>
#include <string_view>

#include "common/escape.h"

namespace picupload::cli {

// Only an explicit "y" or "yes", in any case, with blanks around it, says yes.
bool IsExplicitYes(std::string_view answer);

// What to check after a failure, in both forms it is told in: plain text for a script, and for a
// person after "hint: ", its further lines indented under the first.
struct Hint {
  std::string plain;
  std::string forPerson;
  bool empty() const noexcept { return plain.empty(); }
};

// A hint from its plain text.
Hint PlainHint(const std::string& plain);
// A hint worded for a person already, as the port doctor words it ("hint: ..."): its plain text
// is the same without the prefix and the indentation.
Hint PersonHint(const std::string& forPerson);

// The lines printed on a failed upload: the outcome exactly as the worker gave it (control
// characters escaped), then the worker's detail and the hint, each on a line of its own when
// there is one.
std::string FailureText(const std::string& outcome, const std::string& detail,
                        const std::string& hint);

}  // namespace picupload::cli
