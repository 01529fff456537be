#include "cli/cli_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "common/file.h"
#include "common/port_names.h"
#include "link/network_port.h"

namespace picupload::cli {

const char kUsage[] =
    "Usage: picupload-cli [OPTIONS] FILE.hex\n"
    "       picupload-cli --list [--erase-bootloader] [--frame-words N] FILE.hex\n"
    "       picupload-cli --dry-run [--erase-bootloader] [--frame-words N] FILE.hex\n"
    "       picupload-cli --list-ports [--json]\n"
    "\n"
    "Uploads FILE.hex to a PIC16F876A through its serial bootloader (115200 8N1).\n"
    "A value follows its option as --port 3, --port=3 or -p 3.\n"
    "\n"
    "The board:\n"
    "  -p, --port N          COM port number 1 to 255, opened as the window opens it;\n"
    "                        on Linux the [Devices] section of the window's\n"
    "                        picupload.ini maps COM<N> to a device, else\n"
    "                        /dev/ttyS<N-1>. Without --port or --device: the port\n"
    "                        the window saved, else the only USB or Bluetooth\n"
    "                        serial port present (several or none: refused)\n"
    "  -d, --device PATH     open this serial device instead\n"
    "                        --port or --device given again: the same image goes to\n"
    "                        every board at once, each with its own log beside the\n"
    "                        upload log, named after it and the device\n"
    "                        (test-ttyUSB0.log), then a table of outcomes\n"
    "  -b, --bluetooth       Bluetooth serial link: longer timeouts, 1 s settle\n"
    "                        after opening\n"
    "  --wait-port SECONDS   wait up to SECONDS (1 to 3600) for a missing device to\n"
    "                        appear, as a board's own USB adapter does once plugged\n"
    "                        in, and for its permissions to settle; one board only:\n"
    "                        refused with several --port or --device\n"
    "  --reset LINE          the board resets the chip from the adapter's dtr or rts\n"
    "                        line: pulse it before the first poll and while nothing\n"
    "                        answers (default none)\n"
    "  --reset-invert        the line resets the chip when released, not asserted\n"
    "  --reset-every N       polls between two reset pulses, 0 to 100 (default 25;\n"
    "                        0: once)\n"
    "\n"
    "The upload:\n"
    "  --erase-bootloader    also send words at 0x1FA0 and above (asks first; the\n"
    "                        bootloader region is protected by default)\n"
    "  -y, --yes             answer yes to that question\n"
    "  --frame-words N       send words that follow each other in frames of up to N\n"
    "                        words (8 to 127) instead of one frame per HEX record:\n"
    "                        fewer round trips, so a full image in 16-byte records\n"
    "                        goes 6.1 times faster over a link with a 16 ms reply\n"
    "                        latency (a USB adapter's timer, Bluetooth). The chip's\n"
    "                        bootloader must take frames of N words (127 is the\n"
    "                        protocol's largest; a bootloader may be built with a\n"
    "                        smaller buffer)\n"
    "  --repeat              board after board: after each upload keep the port\n"
    "                        open, wait for the next board without an attempt limit,\n"
    "                        until Ctrl-C; each board's outcome is added to\n"
    "                        picupload-boards.log beside the upload log\n"
    "  --count N             with --repeat, stop after N boards\n"
    "  --monitor[=BAUD]      after a successful upload keep the port open and print\n"
    "                        what the chip sends once it is power-cycled, until\n"
    "                        Ctrl-C (default 115200)\n"
    "\n"
    "What is printed and written:\n"
    "  --log PATH            upload log (default: test.log beside the program, or\n"
    "                        in $XDG_STATE_HOME/picupload when installed)\n"
    "  -q, --quiet           print only the outcome\n"
    "  --trace               print every port operation on standard error, with the\n"
    "                        bytes sent (>) and received (<) in hex and the seconds\n"
    "                        since the start\n"
    "  --json                one JSON event per line on standard output, nothing\n"
    "                        else there\n"
    "\n"
    "Listings (they open no port; --log, --reset, --monitor, --wait-port and --json\n"
    "are refused with them, as they would do nothing):\n"
    "  --list                print the code table and its checksum\n"
    "  --dry-run             print the log line of every frame an upload would send\n"
    "  --list-ports          print the serial ports present, most useful first, with\n"
    "                        the port numbers that open them; with --json as a JSON\n"
    "                        array\n"
    "  -V, --version         print the version (with --json as a JSON object)\n"
    "  -h, --help            print this text\n"
    "\n"
    "Settings: picupload.ini beside the program when it was unpacked into a folder\n"
    "of yours (or a picupload.ini is there already); once installed,\n"
    "$XDG_CONFIG_HOME/picupload/picupload.ini (default ~/.config) on Linux and\n"
    "%APPDATA%\\picupload\\picupload.ini on Windows.\n"
    "\n"
    "Exit status: 0 success, 1 upload failed or not started, 2 bad usage, rejected\n"
    "file or nothing to send, 130 cancelled (Ctrl-C, SIGTERM and SIGHUP cancel the\n"
    "upload), 141 a listing cut short because its reader went away (| head).\n";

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

// Whether two names lead to one device: the same text, the same COM number, or on POSIX the
// same file (device and inode) through any links.
bool SameDevice(const std::string& one, const std::string& other) {
  if (one == other) return true;
  const auto oneNumber = ComPortNumber(one);
  if (oneNumber && oneNumber == ComPortNumber(other)) return true;
  return NameSameFile(PathFromUtf8(one), PathFromUtf8(other));
}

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

// Digits only: std::stoi would take ' 3' and '+3' too.
int PortNumber(const std::string& text) {
  if (!IsDecimal(text) || text.size() > 3 || std::stoi(text) < 1 || std::stoi(text) > 255)
    throw std::invalid_argument("--port takes a number from 1 to 255, not '" + text + "'");
  return std::stoi(text);
}
}  // namespace

namespace {
// What CLI11 records for a value option given without its value: no argument can hold it.
constexpr char kNoValue[] = "\x01";

// The options in the order they were given, each with its value.
struct Given {
  std::string name;  // the long name, as every message spells it
  std::string value;
};

// A value after --monitor that reads as a file name is the HEX file, as when --monitor ends
// the options.
bool LooksLikeFileName(const std::string& text) {
  return text.find_first_of("./\\") != std::string::npos;
}

// The command line as CLI11 splits it: --opt=value, -p3, -qy and "--" handled by the parser,
// unknown options and the HEX file left over in order.
struct SplitLine {
  std::vector<Given> given;
  std::vector<std::string> unknown;
  std::vector<std::string> files;
};

SplitLine Split(int argc, const char* const* argv) {
  CLI::App app;
  // --help prints our own grouped text; CLI11 only splits the line.
  app.set_help_flag();
  app.allow_extras();
  // CLI11 reads "/dev/x" or "/p" as an option on Windows by default; ours have dashes only, and
  // a value or a file may well begin with a slash.
  app.allow_windows_style_options(false);
  std::vector<std::string> files;
  app.add_option("file", files)->expected(0, -1);
  struct Named {
    const char* names;
    bool takesValue;
  };
  constexpr Named kOptions[] = {
      {"-h,--help", false},      {"-V,--version", false},   {"--list", false},
      {"--dry-run", false},      {"--list-ports", false},   {"-p,--port", true},
      {"-d,--device", true},     {"-b,--bluetooth", false}, {"--erase-bootloader", false},
      {"-y,--yes", false},       {"--log", true},           {"-q,--quiet", false},
      {"--trace", false},        {"--json", false},         {"--reset", true},
      {"--reset-invert", false}, {"--reset-every", true},   {"--monitor", true},
      {"--frame-words", true},   {"--repeat", false},       {"--count", true},
      {"--wait-port", true},
  };
  for (const Named& named : kOptions) {
    if (named.takesValue) {
      // Zero or one value: a missing value is ours to name ("--port needs a value").
      app.add_option(named.names)
          ->expected(0, 1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->default_str(kNoValue);
    } else {
      // "--list=yes" is no flag: refused rather than read as true or false.
      app.add_flag(named.names)->disable_flag_override();
    }
  }
  // "--list=yes": CLI11 would say "list was given a disallowed flag override".
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    const std::size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos) continue;
    const std::string name = arg.substr(0, equals);
    for (const Named& named : kOptions) {
      const std::string names = named.names;
      if (names.substr(names.rfind(',') + 1) != name) continue;
      if (!named.takesValue) throw std::invalid_argument(name + " takes no value");
      // CLI11 would take the next argument for the value of "--port=".
      if (equals + 1 == arg.size()) throw std::invalid_argument(name + " needs a value");
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw std::invalid_argument(e.what());
  }
  SplitLine line;
  std::map<const CLI::Option*, std::size_t> seen;
  for (const CLI::Option* option : app.parse_order()) {
    if (option->get_positional()) continue;
    const std::size_t occurrence = seen[option]++;
    std::string value;
    if (option->get_expected_max() > 0) {
      const std::vector<std::string>& results = option->results();
      value = occurrence < results.size() ? results[occurrence] : kNoValue;
    }
    line.given.push_back({option->get_name(), value});
  }
  // CLI11 hands back the "--" that ends the options among what it did not take.
  for (const std::string& extra : app.remaining())
    if (extra.size() > 1 && extra[0] == '-' && extra != "--") line.unknown.push_back(extra);
  line.files = std::move(files);
  return line;
}
}  // namespace

Options ParseArguments(int argc, const char* const* argv) {
  const SplitLine line = Split(argc, argv);
  Options options;
  // Asked for help or the version, the user gets it, whatever else the line holds.
  const auto given = [&](const char* name) {
    return std::ranges::any_of(line.given, [&](const Given& g) { return g.name == name; });
  };
  if (given("--help")) {
    options.mode = Mode::kHelp;
    return options;
  }
  if (given("--version")) {
    options.mode = Mode::kVersion;
    options.json = given("--json");
    return options;
  }
  if (!line.unknown.empty()) throw std::invalid_argument("unknown option " + line.unknown.front());
  std::vector<std::string> files = line.files;
  bool portGiven = false;
  std::string listing;  // --list or --dry-run, when given
  bool listPorts = false;
  std::string resetTuned;  // the last option that tunes the reset pulse
  // Options that only act on an upload, in the order given, for the listing checks.
  std::vector<std::string> uploadOnly;
  std::set<std::string> once;  // options that take effect once, seen already
  for (const Given& g : line.given) {
    const std::string& arg = g.name;
    auto value = [&]() -> const std::string& {
      if (g.value == kNoValue) throw std::invalid_argument(arg + " needs a value");
      return g.value;
    };
    auto onlyOnce = [&] {
      if (!once.insert(arg).second) throw std::invalid_argument(arg + " is given twice");
    };
    if (arg == "--list-ports") {
      onlyOnce();
      listPorts = true;
    } else if (arg == "--wait-port") {
      onlyOnce();
      options.waitPortSeconds =
          NumberBetween(arg, value(), 1, 3600, "a number of seconds from 1 to 3600");
      uploadOnly.push_back(arg);
    } else if (arg == "--list" || arg == "--dry-run") {
      onlyOnce();
      if (!listing.empty()) throw std::invalid_argument("--list and --dry-run exclude each other");
      listing = arg;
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
      const std::string& device = value();
      if (device.empty()) throw std::invalid_argument("--device needs a path");
      if (options.device.empty()) {
        options.device = device;
      } else {
        // Another name for a device already given (a symbolic link, \\.\COM3 for COM3) would
        // have the run hold it twice, the second copy failing as "in use".
        const auto same = [&](const std::string& earlier) { return SameDevice(device, earlier); };
        if (same(options.device) || std::ranges::any_of(options.otherDevices, same))
          throw std::invalid_argument("the device " + device + " is given twice");
        options.otherDevices.push_back(device);
      }
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--reset") {
      onlyOnce();
      options.reset = ResetLineNamed(value());
      uploadOnly.push_back(arg);
    } else if (arg == "--reset-invert") {
      options.resetInverted = true;
      resetTuned = arg;
      uploadOnly.push_back(arg);
    } else if (arg == "--reset-every") {
      onlyOnce();
      options.resetEveryPolls = ResetEveryPolls(value());
      resetTuned = arg;
      uploadOnly.push_back(arg);
    } else if (arg == "--monitor") {
      onlyOnce();
      options.monitorBaud = link::kLinkBaud;
      uploadOnly.push_back(arg);
      if (g.value == kNoValue) continue;
      if (!g.value.empty() && !IsDecimal(g.value.substr(0, 1)) && LooksLikeFileName(g.value)) {
        // "--monitor fw.hex": the parser took the file for the baud rate.
        files.insert(files.begin(), g.value);
        continue;
      }
      options.monitorBaud = MonitorBaud(g.value);
    } else if (arg == "--frame-words") {
      onlyOnce();
      options.mergedFrameWords = static_cast<std::size_t>(
          NumberBetween(arg, value(), static_cast<int>(link::kMinMergedFrameWords),
                        static_cast<int>(link::kMaxFrameWords), "a number of words from 8 to 127"));
    } else if (arg == "--repeat") {
      options.repeat = true;
    } else if (arg == "--count") {
      onlyOnce();
      options.boardCount =
          NumberBetween(arg, value(), 1, 9999, "a number of boards from 1 to 9999");
    } else if (arg == "--bluetooth") {
      options.bluetooth = true;
    } else if (arg == "--erase-bootloader") {
      options.protectBootloader = false;
    } else if (arg == "--yes") {
      options.yes = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--log") {
      onlyOnce();
      options.logPath = value();
      // An empty path would fall back to the default log and overwrite it unasked.
      if (options.logPath.empty()) throw std::invalid_argument("--log needs a path");
      uploadOnly.push_back(arg);
    }
  }
  if (files.size() > 1) throw std::invalid_argument("one HEX file is expected");
  if (!files.empty()) options.file = files.front();
  const bool listOrDry = !listing.empty();
  if (options.trace && (listOrDry || listPorts))
    throw std::invalid_argument("--trace watches an upload's port; listings open none");
  if (listPorts) {
    if (listOrDry || !options.file.empty())
      throw std::invalid_argument("--list-ports takes no HEX file and no other listing");
    if (!uploadOnly.empty())
      throw std::invalid_argument(uploadOnly.front() +
                                  " goes with an upload, not with --list-ports");
    options.mode = Mode::kListPorts;
    return options;
  }
  options.portGiven = portGiven;
  if (portGiven && !options.device.empty())
    throw std::invalid_argument("--port and --device exclude each other");
  if (!resetTuned.empty() && options.reset == link::ResetLine::kNone)
    throw std::invalid_argument(resetTuned + " needs --reset dtr or --reset rts");
  // A raw TCP port passes the bytes only: no line of the adapter reaches the chip through it.
  std::vector<std::string> named = options.otherDevices;
  named.push_back(options.device);
  for (const std::string& device : named) {
    const auto network = link::ParseNetworkDevice(device);
    if (options.reset != link::ResetLine::kNone && network &&
        network->kind == link::NetworkDevice::Kind::kRawTcp)
      throw std::invalid_argument("--reset needs the adapter's modem lines, which " + device +
                                  " does not carry (socket:// passes the bytes only); use "
                                  "rfc2217:// for a reset line");
  }
  const bool severalBoards = !options.otherPorts.empty() || !options.otherDevices.empty();
  if (options.trace && severalBoards)
    throw std::invalid_argument("--trace watches one board; give one --port or --device");
  if (options.waitPortSeconds != 0 && severalBoards)
    throw std::invalid_argument("--wait-port waits for one board; give one --port or --device");
  if (options.monitorBaud != 0 && severalBoards)
    throw std::invalid_argument("--monitor watches one board; give one --port or --device");
  if (options.json && listOrDry)
    throw std::invalid_argument("--json goes with an upload, not with " + listing);
  if (options.boardCount != 0 && !options.repeat)
    throw std::invalid_argument("--count needs --repeat");
  if (options.repeat) {
    if (listOrDry) throw std::invalid_argument("--repeat goes with an upload, not with " + listing);
    if (severalBoards)
      throw std::invalid_argument(
          "--repeat flashes boards one after another on one port; give "
          "one --port or --device");
    if (options.monitorBaud != 0)
      throw std::invalid_argument("--repeat and --monitor exclude each other");
  }
  // A listing opens no port and writes no log: these would be silently ignored.
  if (listOrDry && !uploadOnly.empty())
    throw std::invalid_argument(uploadOnly.front() + " goes with an upload, not with " + listing);
  if (options.file.empty()) throw std::invalid_argument("no HEX file given");
  return options;
}

}  // namespace picupload::cli
