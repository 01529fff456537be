#pragma once
// What picupload-cli takes from the process it runs in: its streams, its cancel signals (SIGINT,
// SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break and closing the console on Windows), the question on the
// terminal and the window's settings beside the program. main() wires these to the command.
#include <optional>

#include "cli/log_guard.h"
#include "cli/upload_command.h"

namespace picupload::cli {

// The command's view of this process.
CommandEnvironment ProcessEnvironment();

// A closed standard output or error must lose text, never the upload.
void KeepRunningOnClosedOutput();

// The upload log named as a file the upload must spare, before anything is read or written. With
// no port given, the port the window saved is the one polled; the only adapter present, chosen
// later, exists and refuses to be a log.
std::optional<LogRefusal> RefusedLog(const Options& options);

}  // namespace picupload::cli
