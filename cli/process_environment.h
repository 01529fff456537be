#pragma once
// What picupload-cli takes from the process it runs in: its streams, its cancel signals (SIGINT,
// SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break and closing the console on Windows), the question on the
// terminal and the window's settings beside the program. main() wires these to the command.
#include "cli/upload_command.h"

namespace picupload::cli {

// The command's view of this process.
CommandEnvironment ProcessEnvironment();

// A closed standard output or error must lose text, never the upload.
void KeepRunningOnClosedOutput();

}  // namespace picupload::cli
