#pragma once
// What picupload-cli prints of its own and what it reads back from the user: names made harmless
// for a terminal, hints after a failure, the answer to its one question.
#include <string>
#include <string_view>
#include <system_error>

namespace picupload::cli {

// `text` with every control character written as \xNN, byte by byte: C0 controls, DEL, C1
// controls (encoded in UTF-8 or as a lone byte) and any byte that is not part of valid UTF-8.
// A crafted file or device name then cannot move the cursor, clear the screen or retitle the
// terminal; printable text, UTF-8 included, is unchanged.
std::string EscapeControls(std::string_view text);

// Only an explicit "y" or "yes", in any case, with blanks around it, says yes.
bool IsExplicitYes(std::string_view answer);

// Why a port did not open, from each system's own codes (errno on POSIX, the Win32 error on
// Windows, where ERROR_ACCESS_DENIED is what a port another program holds gives).
enum class PortTrouble { kNone, kPermission, kBusy, kMissing, kNotSerial };
PortTrouble PortTroubleOf(std::error_code code);

// What to check after the port `device` failed to open with the system's `code` (errno on
// POSIX, the Win32 error on Windows); empty when there is nothing useful to add. The device
// name is escaped.
std::string PortHint(std::error_code code, const std::string& device);

// The lines printed on a failed upload: the outcome exactly as the worker gave it (control
// characters escaped), then the worker's detail and the hint, each on a line of its own when
// there is one.
std::string FailureText(const std::string& outcome, const std::string& detail,
                        const std::string& hint);

}  // namespace picupload::cli
