#pragma once
// picupload-cli's exit statuses, one test each for a script.
namespace picupload::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// Every signal that cancels (Ctrl-C, SIGTERM, SIGHUP) ends with the same status, so a script
// needs one test for "cancelled".
inline constexpr int kExitCanceled = 130;
// A listing whose reader closed the pipe (| head) ends without a word, with the status the shell
// gives a tool that SIGPIPE ended (128 + 13): a script with pipefail tells a cut listing from a
// whole one, as it does for cat or ls. The signal itself stays ignored, for the uploads' sake.
inline constexpr int kExitClosedPipe = 141;

}  // namespace picupload::cli
