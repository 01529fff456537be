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

// One run of the window as the settings file shapes it: the upload, and what follows a success.
struct BoardRun {
  link::UploadOptions upload;
  // RunAfterUpload=1: after a successful upload the reset line is pulsed once, as the upload
  // pulses it, so that the new program starts. No line (no Reset=, Reset=none, or the key off):
  // nothing is pulsed, and the key stays in the file for the day the line is wired.
  ResetStrategy runAfterUpload;
};

BoardRun WithBoardRun(link::UploadOptions options, const settings::BoardSettings& board);
// Read from the settings file at `path`, with the same refusals as LoadUploadOptions.
BoardRun LoadBoardRun(const std::filesystem::path& path, link::UploadOptions options);

}  // namespace picupload::window
