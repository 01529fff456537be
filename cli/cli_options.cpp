#include "cli/cli_options.h"

#include <stdexcept>

namespace picupload::cli {

const char kUsage[] =
    "Usage: picupload-cli [--port N | --device PATH] [--bluetooth] [--erase-bootloader] [--yes]\n"
    "                     [--log PATH] [--quiet] FILE.hex\n"
    "       picupload-cli --list [--erase-bootloader] FILE.hex\n"
    "       picupload-cli --dry-run [--erase-bootloader] FILE.hex\n"
    "\n"
    "Uploads FILE.hex to a PIC16F876A through its serial bootloader (115200 8N1).\n"
    "\n"
    "  --port N            COM port number 1 to 255, opened as the window opens it (default 1);\n"
    "                      on Linux the [Devices] section of picupload.ini beside the program\n"
    "                      maps COM<N> to a device, else /dev/ttyS<N-1>\n"
    "  --device PATH       open this serial device instead\n"
    "  --bluetooth         Bluetooth serial link: longer timeouts, 1 s settle after opening\n"
    "  --erase-bootloader  also send words at 0x1FA0 and above (asks first; the bootloader\n"
    "                      region is protected by default)\n"
    "  --yes               answer yes to that question\n"
    "  --log PATH          upload log (default: test.log beside the program)\n"
    "  --quiet             print only the outcome\n"
    "  --list              print the code table and its checksum; opens no port\n"
    "  --dry-run           print the log line of every frame an upload would send; opens no port\n"
    "  --version           print the version\n"
    "  --help              print this text\n"
    "\n"
    "Exit status: 0 success, 1 upload failed or not started, 2 bad usage, rejected file or\n"
    "nothing to send, 130 cancelled (Ctrl-C, SIGTERM and SIGHUP cancel the upload).\n";

namespace {
int PortNumber(const std::string& text) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || value < 1 || value > 255)
    throw std::invalid_argument("--port takes a number from 1 to 255, not '" + text + "'");
  return value;
}
}  // namespace

Options ParseArguments(int argc, const char* const* argv) {
  Options options;
  bool portGiven = false;
  bool listOrDry = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.mode = Mode::kHelp;
      return options;
    } else if (arg == "--version") {
      options.mode = Mode::kVersion;
      return options;
    } else if (arg == "--list" || arg == "--dry-run") {
      if (listOrDry) throw std::invalid_argument("--list and --dry-run exclude each other");
      listOrDry = true;
      options.mode = arg == "--list" ? Mode::kList : Mode::kDryRun;
    } else if (arg == "--port") {
      options.port = PortNumber(value());
      portGiven = true;
    } else if (arg == "--device") {
      options.device = value();
      if (options.device.empty()) throw std::invalid_argument("--device needs a path");
    } else if (arg == "--bluetooth") {
      options.bluetooth = true;
    } else if (arg == "--erase-bootloader") {
      options.protectBootloader = false;
    } else if (arg == "--yes" || arg == "-y") {
      options.yes = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--log") {
      options.logPath = value();
      // An empty path would fall back to the default log and overwrite it unasked.
      if (options.logPath.empty()) throw std::invalid_argument("--log needs a path");
    } else if (arg == "--") {
      if (i + 2 != argc) throw std::invalid_argument("one HEX file is expected");
      options.file = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw std::invalid_argument("unknown option " + arg);
    } else {
      if (!options.file.empty()) throw std::invalid_argument("one HEX file is expected");
      options.file = arg;
    }
  }
  if (portGiven && !options.device.empty())
    throw std::invalid_argument("--port and --device exclude each other");
  if (options.file.empty()) throw std::invalid_argument("no HEX file given");
  return options;
}

}  // namespace picupload::cli
