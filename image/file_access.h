#pragma once
// Whole-file reads for the HEX reader.
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/file.h"

namespace picupload::image {

// A full PIC16F876A image (program memory, EEPROM data, configuration) is under 100 KB as
// INHX32 even in one-word records; ten times that leaves room for comments and odd tools while
// keeping a wrong file (a disk image, /dev/zero) from filling memory.
inline constexpr std::size_t kMaxInputFileBytes = 1024 * 1024;

// Reads the whole file as bytes. On Windows the file is opened denying writers, so a file that
// another program holds open for writing is refused. Throws IoError when it cannot be opened
// or read, and Error with `pathText` + " is not a regular file !" for a FIFO, a device or a
// folder (checked without blocking), or `pathText` + " is too large for an HEX file (over 1 MB)
// !" beyond kMaxInputFileBytes.
std::string ReadFileBytes(const std::filesystem::path& path);

}  // namespace picupload::image
