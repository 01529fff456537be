#pragma once
// picupload-cli's command line.
#include <optional>
#include <string>

namespace picupload::cli {

enum class Mode { kUpload, kList, kDryRun, kHelp, kVersion };

struct Options {
  Mode mode = Mode::kUpload;
  int port = 1;
  std::string device;  // when set, opened instead of the port's device
  bool bluetooth = false;
  bool protectBootloader = true;  // --erase-bootloader clears it
  bool yes = false;
  bool quiet = false;
  std::string logPath;
  std::string file;
};

// Throws std::invalid_argument with a one-line reason for bad usage.
Options ParseArguments(int argc, const char* const* argv);

extern const char kUsage[];

}  // namespace picupload::cli
