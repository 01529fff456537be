/*
 * Turns input/output failures into user text. IoNumberFromErrno folds POSIX errno values onto the
 * program's own numbers, IoErrorText picks the message for a number, and ThrowIoError throws an
 * InOutError carrying both.
 */
#include "image/error.h"

#include <cerrno>

namespace picupload::image {

std::string IoErrorText(int number) {
  switch (number) {
    case kIoFileNotFound:
      return "The specified file was not found";
    case kIoInvalidName:
      return "The specified path is invalid";
    case kIoTooManyOpenFiles:
      return "Too many open files";
    case kIoAccessDenied:
      return "File access denied";
    case kIoReadBeyondEnd:
      return "Read beyond end of file";
    case kIoDiskFull:
      return "Disk full";
    case kIoInvalidNumeric:
      return "Invalid numeric input";
    // A number without a text falls back to a generic one: 42 reads "I/O error 42".
    default:
      return "I/O error " + std::to_string(number);
  }
}

int IoNumberFromErrno(int err) {
  switch (err) {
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
    case ENOSPC:
    case EFBIG:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return kIoDiskFull;
    default:
      return err;
  }
}

void ThrowIoError(int number) {
  throw InOutError(number, IoErrorText(number));
}

}  // namespace picupload::image
