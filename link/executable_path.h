#pragma once
#include <filesystem>

namespace picupload::link {

// The running executable's full path (the log and the settings live beside it).
std::filesystem::path ExecutablePath();

}  // namespace picupload::link
