#include "cli/cli_options.h"

#include <algorithm>
#include <stdexcept>

namespace picupload::cli {

const char kUsage[] =
    "Usage: picupload-cli [--port N | --device PATH] [--bluetooth] [--erase-bootloader] [--yes]\n"
    "                     [--log PATH] [--quiet] [--trace] [--json] [--reset dtr|rts|none]\n"
    "                     [--reset-invert] [--reset-every N] [--monitor [BAUD]]\n"
    "                     [--frame-words N] [--repeat [--count N]] [--wait-port SECONDS]\n"
    "                     FILE.hex\n"
    "       picupload-cli --list [--erase-bootloader] [--frame-words N] FILE.hex\n"
    "       picupload-cli --dry-run [--erase-bootloader] [--frame-words N] FILE.hex\n"
    "       picupload-cli --list-ports [--json]\n"
    "\n"
    "Uploads FILE.hex to a PIC16F876A through its serial bootloader (115200 8N1).\n"
    "\n"
    "  --port N            COM port number 1 to 255, opened as the window opens it (default 1);\n"
    "                      on Linux the [Devices] section of picupload.ini beside the program\n"
    "                      maps COM<N> to a device, else /dev/ttyS<N-1>\n"
    "  --device PATH       open this serial device instead\n"
    "                      --port or --device given again: the same image goes to every board\n"
    "                      at once, each with its log test-<device name>.log beside --log's\n"
    "                      file (default: beside the program), then a table of outcomes\n"
    "  --bluetooth         Bluetooth serial link: longer timeouts, 1 s settle after opening\n"
    "  --wait-port SECONDS wait up to SECONDS (1 to 3600) for a missing device to appear, as a\n"
    "                      board's own USB adapter does once plugged in, and for a new device's\n"
    "                      permissions to settle\n"
    "  --erase-bootloader  also send words at 0x1FA0 and above (asks first; the bootloader\n"
    "                      region is protected by default)\n"
    "  --yes               answer yes to that question\n"
    "  --log PATH          upload log (default: test.log beside the program)\n"
    "  --quiet             print only the outcome\n"
    "  --trace             print every port operation on standard error, with the bytes sent\n"
    "                      (>) and received (<) in hex and the seconds since the start\n"
    "  --json              one JSON event per line on standard output, nothing else there\n"
    "  --reset LINE        the board resets the chip from the adapter's dtr or rts line: pulse\n"
    "                      it before the first poll and while nothing answers (default none)\n"
    "  --reset-invert      the line resets the chip when released, not when asserted\n"
    "  --reset-every N     polls between two reset pulses, 0 to 100 (default 25; 0: once)\n"
    "  --monitor [BAUD]    after a successful upload keep the port open and print what the\n"
    "                      chip sends once it is power-cycled, until Ctrl-C (default 115200)\n"
    "  --frame-words N     send words that follow each other in frames of up to N words (8 to\n"
    "                      127) instead of one frame per HEX record: fewer round trips, so a\n"
    "                      full image in 16-byte records goes 6.7 times faster over a link\n"
    "                      with a 16 ms reply latency (a USB adapter's timer, Bluetooth).\n"
    "                      The chip's bootloader must take frames of N words (127 is the\n"
    "                      protocol's largest; a bootloader may be built with a smaller buffer)\n"
    "  --repeat            board after board: after each upload keep the port open, wait for\n"
    "                      the next board without an attempt limit, until Ctrl-C; each board's\n"
    "                      outcome is added to picupload-boards.log beside the upload log\n"
    "  --count N           with --repeat, stop after N boards\n"
    "  --list              print the code table and its checksum; opens no port\n"
    "  --dry-run           print the log line of every frame an upload would send; opens no port\n"
    "  --list-ports        print the serial ports present, most useful first, with the port\n"
    "                      numbers that open them; with --json as a JSON array; opens no port\n"
    "  --version           print the version\n"
    "  --help              print this text\n"
    "\n"
    "Exit status: 0 success, 1 upload failed or not started, 2 bad usage, rejected file or\n"
    "nothing to send, 130 cancelled (Ctrl-C, SIGTERM and SIGHUP cancel the upload).\n";

link::UploadOptions UploadOptionsFor(const Options& options) {
  link::UploadOptions upload;
  upload.protectBootloader = options.protectBootloader;
  upload.port = options.port;
  upload.bluetooth = options.bluetooth;
  upload.reset = options.reset;
  upload.resetInverted = options.resetInverted;
  upload.resetEveryPolls = options.resetEveryPolls;
  upload.mergedFrameWords = options.mergedFrameWords;
  return upload;
}

namespace {
// Rates every serial driver we open knows by name.
constexpr int kMonitorBauds[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                 57600, 115200, 230400, 460800, 921600};

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

int MonitorBaud(const std::string& text) {
  for (const int baud : kMonitorBauds)
    if (text == std::to_string(baud)) return baud;
  throw std::invalid_argument("--monitor takes a baud rate such as 9600 or 115200, not '" + text +
                              "'");
}

link::ResetLine ResetLineNamed(const std::string& text) {
  if (text == "dtr") return link::ResetLine::kDtr;
  if (text == "rts") return link::ResetLine::kRts;
  if (text == "none") return link::ResetLine::kNone;
  throw std::invalid_argument("--reset takes dtr, rts or none, not '" + text + "'");
}

int ResetEveryPolls(const std::string& text) {
  if (!IsDecimal(text) || text.size() > 3 || std::stoi(text) > 100)
    throw std::invalid_argument("--reset-every takes a number of polls from 0 to 100, not '" +
                                text + "'");
  return std::stoi(text);
}

// A number from `low` to `high` for `option`, else bad usage naming the range.
int NumberBetween(const std::string& option, const std::string& text, int low, int high,
                  const std::string& what) {
  if (!IsDecimal(text) || text.size() > 4 || std::stoi(text) < low || std::stoi(text) > high)
    throw std::invalid_argument(option + " takes " + what + ", not '" + text + "'");
  return std::stoi(text);
}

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
  bool listPorts = false;
  std::string resetTuned;  // the last option that tunes the reset pulse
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
    } else if (arg == "--list-ports") {
      listPorts = true;
    } else if (arg == "--wait-port") {
      options.waitPortSeconds =
          NumberBetween(arg, value(), 1, 3600, "a number of seconds from 1 to 3600");
    } else if (arg == "--list" || arg == "--dry-run") {
      if (listOrDry) throw std::invalid_argument("--list and --dry-run exclude each other");
      listOrDry = true;
      options.mode = arg == "--list" ? Mode::kList : Mode::kDryRun;
    } else if (arg == "--port") {
      const int port = PortNumber(value());
      if (portGiven) {
        if (port == options.port || std::ranges::count(options.otherPorts, port) != 0)
          throw std::invalid_argument("port " + std::to_string(port) + " is given twice");
        options.otherPorts.push_back(port);
      } else {
        options.port = port;
      }
      portGiven = true;
    } else if (arg == "--device") {
      const std::string device = value();
      if (device.empty()) throw std::invalid_argument("--device needs a path");
      if (options.device.empty()) {
        options.device = device;
      } else {
        if (device == options.device || std::ranges::count(options.otherDevices, device) != 0)
          throw std::invalid_argument("the device " + device + " is given twice");
        options.otherDevices.push_back(device);
      }
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--reset") {
      options.reset = ResetLineNamed(value());
    } else if (arg == "--reset-invert") {
      options.resetInverted = true;
      resetTuned = arg;
    } else if (arg == "--reset-every") {
      options.resetEveryPolls = ResetEveryPolls(value());
      resetTuned = arg;
    } else if (arg == "--monitor") {
      options.monitorBaud = link::kLinkBaud;
      if (i + 1 < argc && IsDecimal(argv[i + 1])) options.monitorBaud = MonitorBaud(argv[++i]);
    } else if (arg == "--frame-words") {
      options.mergedFrameWords = static_cast<std::size_t>(
          NumberBetween(arg, value(), static_cast<int>(link::kMinMergedFrameWords),
                        static_cast<int>(link::kMaxFrameWords), "a number of words from 8 to 127"));
    } else if (arg == "--repeat") {
      options.repeat = true;
    } else if (arg == "--count") {
      options.boardCount =
          NumberBetween(arg, value(), 1, 9999, "a number of boards from 1 to 9999");
    } else if (arg == "--bluetooth") {
      options.bluetooth = true;
    } else if (arg == "--erase-bootloader") {
      options.protectBootloader = false;
    } else if (arg == "--yes" || arg == "-y") {
      options.yes = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--trace") {
      options.trace = true;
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
  if (options.trace && (listOrDry || listPorts))
    throw std::invalid_argument("--trace watches an upload's port; listings open none");
  if (listPorts) {
    if (listOrDry || !options.file.empty())
      throw std::invalid_argument("--list-ports takes no HEX file and no other listing");
    options.mode = Mode::kListPorts;
    return options;
  }
  if (portGiven && !options.device.empty())
    throw std::invalid_argument("--port and --device exclude each other");
  if (!resetTuned.empty() && options.reset == link::ResetLine::kNone)
    throw std::invalid_argument(resetTuned + " needs --reset dtr or --reset rts");
  const bool severalBoards = !options.otherPorts.empty() || !options.otherDevices.empty();
  if (options.trace && severalBoards)
    throw std::invalid_argument("--trace watches one board; give one --port or --device");
  if (options.waitPortSeconds != 0 && severalBoards)
    throw std::invalid_argument("--wait-port waits for one board; give one --port or --device");
  if (options.monitorBaud != 0 && severalBoards)
    throw std::invalid_argument("--monitor watches one board; give one --port or --device");
  if (options.json && listOrDry)
    throw std::invalid_argument("--json goes with an upload, not with " +
                                std::string(options.mode == Mode::kList ? "--list" : "--dry-run"));
  if (options.boardCount != 0 && !options.repeat)
    throw std::invalid_argument("--count needs --repeat");
  if (options.repeat) {
    if (listOrDry)
      throw std::invalid_argument(
          "--repeat goes with an upload, not with " +
          std::string(options.mode == Mode::kList ? "--list" : "--dry-run"));
    if (severalBoards)
      throw std::invalid_argument(
          "--repeat flashes boards one after another on one port; give "
          "one --port or --device");
    if (options.monitorBaud != 0)
      throw std::invalid_argument("--repeat and --monitor exclude each other");
  }
  if (options.file.empty()) throw std::invalid_argument("no HEX file given");
  return options;
}

}  // namespace picupload::cli
