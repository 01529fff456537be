// picupload-cli: the window's upload for scripts and terminals.
#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console_text.h"
#include "cli/exit_status.h"
#include "cli/json_events.h"
#include "cli/process_environment.h"
#include "cli/upload_command.h"
#include "common/app_locations.h"
#include "common/error.h"
#include "common/standard_streams.h"
#ifdef _WIN32
#include "common/utf16.h"
#endif
#include "common/executable_path.h"
#include "image/file_access.h"
#include "picupload_version.h"

namespace {

using namespace picupload;

using cli::kExitFailed;
using cli::kExitUsage;

int Run(int argc, char** argv) {
  cli::KeepRunningOnClosedOutput();
#ifdef _WIN32
  // Arguments as UTF-16 from the system, carried as UTF-8, so any file name opens.
  (void)argv;
  SetConsoleOutputCP(CP_UTF8);
  int wideCount = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  std::vector<std::string> utf8;
  for (int i = 0; i < wideCount; ++i) utf8.push_back(Utf8(wide[i]));
  LocalFree(wide);
  std::vector<const char*> args;
  for (const auto& a : utf8) args.push_back(a.c_str());
  argc = static_cast<int>(args.size());
  const char* const* argValues = args.data();
#else
  const char* const* argValues = argv;
#endif
  cli::Options options;
  try {
    options = cli::ParseArguments(argc, argValues);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "picupload-cli: %s\nTry 'picupload-cli --help'.\n",
                 EscapeControls(e.what()).c_str());
    return kExitUsage;
  }
  if (options.mode == cli::Mode::kHelp) {
    errno = 0;
    std::fputs(cli::UsageText().c_str(), stdout);
    // Where this copy's files are, as the window finds them too.
    try {
      const AppLocations here = LocationsOf(ExecutablePath());
      std::printf("\nThis copy is %s:\n  settings    %s\n  upload log  %s\n",
                  here.portable ? "portable" : "installed",
                  EscapeControls(PathText(here.settingsFile)).c_str(),
                  EscapeControls(PathText(here.uploadLog)).c_str());
    } catch (const Error&) {
      // The general rule above says it; the program's own path is not needed for help.
    }
    return cli::FinishOutput(cli::ProcessEnvironment(), cli::kExitSuccess);
  }
  if (options.mode == cli::Mode::kVersion) {
    errno = 0;
    if (options.json)
      std::fputs(cli::VersionJson(PICUPLOAD_VERSION).c_str(), stdout);
    else
      std::printf("picupload-cli %s\n", PICUPLOAD_VERSION);
    return cli::FinishOutput(cli::ProcessEnvironment(), cli::kExitSuccess);
  }
  if (const std::optional<cli::LogRefusal> refused = cli::RefusedLog(options))
    return cli::Refuse(options, cli::ProcessEnvironment(),
                       {.reason = "log-refused", .message = refused->text, .programSays = true});

  return cli::RunCommand(options, cli::ProcessEnvironment());
}

}  // namespace

// Nothing may end the program unannounced: whatever escapes is reported, and the worker (if
// any) has been stopped and joined by its owner on the way out.
int main(int argc, char** argv) {
  KeepStandardStreamsOpen();
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picupload-cli: %s\n", EscapeControls(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "picupload-cli: unexpected failure\n");
  }
  return kExitFailed;
}
