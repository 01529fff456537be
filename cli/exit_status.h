#pragma once
// picupload-cli's exit statuses, one test each for a script.
namespace picupload::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// Every signal that cancels (Ctrl-C, SIGTERM, SIGHUP) ends with the same status, so a script
// needs one test for "cancelled".
inline constexpr int kExitCanceled = 130;

}  // namespace picupload::cli
