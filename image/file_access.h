#pragma once
// Whole-file reads for the HEX reader, and the path text used in messages.
#include <filesystem>
#include <string>

namespace picupload::image {

// Reads the whole file as bytes. On Windows the file is opened denying writers, so a file that
// another program holds open for writing is refused. Throws InOutError.
std::string ReadFileBytes(const std::filesystem::path& path);

// The path as UTF-8 text, as it appears in messages.
std::string PathText(const std::filesystem::path& path);

// A path from UTF-8 text (on Windows, not the ANSI code page).
std::filesystem::path PathFromUtf8(const std::string& text);

}  // namespace picupload::image
