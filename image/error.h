#pragma once
// The program's failures: one general exception class carrying the exact text the user sees,
// and the kinds for failures the platform reports (file input/output, conversions).
#include <stdexcept>
#include <string>

namespace picupload::image {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A file could not be opened, read or written; the text is chosen from the error number.
class InOutError : public Error {
 public:
  InOutError(int number, const std::string& message) : Error(message), number_(number) {}
  int Number() const noexcept { return number_; }

 private:
  int number_;
};

// A text that should have been a number was not ("''$G'' is not a valid integer value").
class ConvertError : public Error {
 public:
  using Error::Error;
};

// The input/output error numbers the messages are keyed by.
enum IoNumber : int {
  kIoFileNotFound = 2,
  kIoInvalidName = 3,
  kIoTooManyOpenFiles = 4,
  kIoAccessDenied = 5,
  kIoReadBeyondEnd = 100,
  kIoDiskFull = 101,
  kIoInvalidNumeric = 106,
};

// "The specified file was not found", ..., or "I/O error <n>" for numbers without a text.
std::string IoErrorText(int number);

// Maps a POSIX errno onto the numbers above; numbers without an equivalent pass unchanged.
int IoNumberFromErrno(int err);

[[noreturn]] void ThrowIoError(int number);

}  // namespace picupload::image
