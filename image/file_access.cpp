/*
 * Reads an HEX file whole, capped at kMaxInputFileBytes, and recasts the file layer's refusals as
 * the reader's messages: a folder as access denied, an oversized file as its own message, anything
 * else as "is not a regular file !".
 */
#include "image/file_access.h"

#include "common/error.h"

namespace picupload::image {

std::string ReadFileBytes(const std::filesystem::path& path) {
  try {
    return ReadWholeFile(path, {.maxBytes = kMaxInputFileBytes}).bytes;
  } catch (const FileRefused& refused) {
    switch (refused.Why()) {
      case FileRefused::Reason::kFolder:
        // ThrowIoError never returns, so this case cannot fall through.
        ThrowIoError(kIoAccessDenied);  // as Windows reports a folder
      case FileRefused::Reason::kTooLarge:
        throw Error(PathText(path) + " is too large for an HEX file (over 1 MB) !");
      case FileRefused::Reason::kNotRegular:
      case FileRefused::Reason::kNulByte:
        break;
    }
    throw Error(PathText(path) + " is not a regular file !");
  }
}

}  // namespace picupload::image
