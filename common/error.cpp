/*
 * Turns failures the system reports into the user's text. LastSystemError captures the code,
 * IoNumberOf maps it onto the program's I/O error numbers, and IoErrorText picks the kept text for
 * a number. ThrowIoError joins these into a thrown IoError.
 */
#include "common/error.h"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif

namespace picupload {

IoError::IoError(int number, std::error_code code)
    : Error(number == kIoNoNumber ? "I/O error: " + code.message() : IoErrorText(number), code) {}

std::string IoErrorText(int number) {
  switch (number) {
    case kIoFileNotFound:
      return kept::kIoFileNotFoundText;
    case kIoInvalidName:
      return kept::kIoInvalidNameText;
    case kIoTooManyOpenFiles:
      return kept::kIoTooManyOpenFilesText;
    case kIoAccessDenied:
      return kept::kIoAccessDeniedText;
    case kIoReadBeyondEnd:
      return kept::kIoReadBeyondEndText;
    case kIoDiskFull:
      return kept::kIoDiskFullText;
    case kIoInvalidNumericInput:
      return kept::kIoInvalidNumericInputText;
    default:
      // A number without a kept text is shown as its digits.
      return "I/O error " + std::to_string(number);
  }
}

std::error_code LastSystemError() {
#ifdef _WIN32
  return {static_cast<int>(GetLastError()), std::system_category()};
#else
  // The generic category lets IoNumberOf map the errno through its table.
  return {errno, std::generic_category()};
#endif
}

int IoNumberOf(std::error_code code) {
  // Win32 codes from LastSystemError carry the system category and are already these numbers; only
  // errno values go through the table below.
  if (code.category() != std::generic_category()) return code.value();
  switch (code.value()) {
    case ENOENT:
      return kIoFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
    case ELOOP:
    case EILSEQ:
      return kIoInvalidName;
    case EMFILE:
    case ENFILE:
      return kIoTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return kIoAccessDenied;
    case EWOULDBLOCK:
    case ETXTBSY:  // a running program's file, which Windows refuses to share for writing
      return kIoSharingViolation;
    case ENOSPC:
    case EFBIG:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return kIoDiskFull;
    default:
      return kIoNoNumber;
  }
}

void ThrowIoError(std::error_code code) {
  throw IoError(IoNumberOf(code), code);
}

void ThrowIoError(int number) {
  throw IoError(number);
}

}  // namespace picupload
