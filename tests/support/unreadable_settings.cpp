/*
 * Builds the list of settings files a reader must refuse. Each entry has a maker that creates the
 * file at a given path and the reason text the reader is expected to give.
 * UnreadableSettingsProblem formats the full message a test compares against. The FIFO and
 * permission cases are added only outside Windows.
 */
#include "tests/support/unreadable_settings.h"

#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace picupload::support {

using namespace std::string_literals;

std::vector<UnreadableSettings> UnreadableSettingsFiles() {
  std::vector<UnreadableSettings> cases = {
      {"a folder",
       [](const std::filesystem::path& ini) {
         std::filesystem::create_directory(ini);
         // The folder is left non-empty, so a test can see that its content was kept.
         std::ofstream(ini / "inside.txt") << "kept";
       },
       "it is a folder"},
      {"a file with a NUL byte",
       [](const std::filesystem::path& ini) {
         // The s suffix makes a std::string, so the NUL and the sections after it are written; a
         // plain literal would stop at the NUL.
         std::ofstream(ini, std::ios::binary)
             << "[COM]\nPort=4\n\0\n[Devices]\nCOM4=/dev/ttyUSB0\n[Mine]\nx=1\n"s;
       },
       "it contains a NUL byte"},
      {"a file over 1 MB",
       [](const std::filesystem::path& ini) {
         // A megabyte of ';' after the header lines puts the file just over 1 MB.
         std::ofstream(ini, std::ios::binary) << "[COM]\nPort=4\n" << std::string(1024 * 1024, ';');
       },
       "it is over 1 MB"},
  };
#ifndef _WIN32
  cases.push_back({"a FIFO", [](const std::filesystem::path& ini) { ::mkfifo(ini.c_str(), 0600); },
                   "it is not a regular file"});
  cases.push_back({"a file nobody may read",
                   [](const std::filesystem::path& ini) {
                     std::ofstream(ini) << "[COM]\nPort=4\n";
                     // No permissions at all; root reads the file anyway, hence the false flag.
                     std::filesystem::permissions(ini, std::filesystem::perms::none);
                   },
                   "Permission denied", false});
#endif
  return cases;
}

std::string UnreadableSettingsProblem(const std::filesystem::path& ini, const char* reason) {
  return "Unable to read " + ini.string() + " (" + reason +
         "): the defaults are used and the file is left as it is";
}

}  // namespace picupload::support
