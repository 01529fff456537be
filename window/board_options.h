#pragma once
// What the settings file says of the board and its bootloader, applied to one run's options.
#include <filesystem>

#include "link/programming_worker.h"
#include "settings/settings.h"

namespace picupload::window {

// `options` with the board's settings: an empty value leaves the option as it is. With no line
// to pulse, how it would be pulsed does not matter: Reset=none alone turns the reset off, and
// the tuning stays in the file for the day it is turned on again.
link::UploadOptions WithBoardSettings(link::UploadOptions options,
                                      const settings::BoardSettings& board);

// The same, read from the settings file at `path` (settings::LoadBoardSettings: a value that
// cannot be used throws Error naming it).
link::UploadOptions LoadUploadOptions(const std::filesystem::path& path,
                                      link::UploadOptions options);

}  // namespace picupload::window
