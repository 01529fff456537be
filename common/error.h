#pragma once
// The program's failures: one exception type carrying the exact text the user sees and, for a
// failure the system reported, its code (errno on POSIX, the Win32 error on Windows), so that
// hints can name the real cause. Kinds for file input/output and number conversion.
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/kept_texts.h"

namespace picupload {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::error_code code = {})
      : std::runtime_error(message), code_(code) {}
  // The system's code behind the failure; empty for the program's own.
  std::error_code Code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// A file could not be opened, read or written; the text is chosen from the error number, or is
// the system's own for a code that has no number (kIoNoNumber).
class IoError : public Error {
 public:
  explicit IoError(int number, std::error_code code = {});
};

// A text that should have been a number was not ("''$G'' is not a valid integer value").
class ConvertError : public Error {
 public:
  using Error::Error;
};

// "The specified file was not found", ..., or "I/O error <n>" for numbers without a text.
std::string IoErrorText(int number);

// The system's last error: errno on POSIX, GetLastError() on Windows.
std::error_code LastSystemError();
// The error number of a system code: errno values are mapped onto the numbers above (kIoNoNumber
// for those none stands for: their numbers mean something else on Windows), Win32 codes are
// those numbers already.
int IoNumberOf(std::error_code code);

[[noreturn]] void ThrowIoError(std::error_code code);
[[noreturn]] void ThrowIoError(int number);

}  // namespace picupload
