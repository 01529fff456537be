#pragma once
#include <filesystem>

namespace picupload {

// The running executable's full path (the log and the settings live beside it). Throws
// picupload::Error with the system's code when the system cannot tell it: guessing would put
// the log and the settings wherever the program happened to be started.
std::filesystem::path ExecutablePath();

}  // namespace picupload
