#include "cli/cli_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "common/board_values.h"
#include "common/file.h"
#include "common/port_names.h"
#include "link/network_port.h"
#include "link/upload_frames.h"

namespace picupload::cli {

static_assert(kFrameWordsBounds.low == static_cast<int>(link::kMinMergedFrameWords));
static_assert(kFrameWordsBounds.high == static_cast<int>(link::kMaxFrameWords));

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

constexpr CountBounds kPortBounds{1, 255, "a number from 1 to 255"};

const std::string kFixedSpeed =
    "the bootloader's speed is fixed at 115200 baud, which picupload-cli always uses "
    "(--monitor=BAUD "
    "sets the speed to listen to the program at)";

// What an unknown option meant in other flashers, said after "unknown option X".
std::string OtherFlashersHabit(const std::string& option) {
  const std::string name = option.substr(0, option.find('='));
  if (name == "-P") return "; give -p N for a port number or -d PATH for a device";
  if (name == "--baud" || name == "--baudrate" || name == "-B") return "; " + kFixedSpeed;
  return "";
}
constexpr CountBounds kWaitPortBounds{1, 3600, "a number of seconds from 1 to 3600"};
constexpr CountBounds kBoardCountBounds{1, 9999, "a number of boards from 1 to 9999"};

// Rates every serial driver we open knows by name.
constexpr int kMonitorBauds[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                 57600, 115200, 230400, 460800, 921600};

// What CLI11 records for a value option given without its value: no argument can hold it.
constexpr char kNoValue[] = "\x01";

// One option as given: its long name, as every message spells it, and its value.
struct Given {
  std::string name;
  std::string value;
};

// What the options given so far make of the command line.
struct Line {
  Options options;
  std::vector<std::string> files;
  // --list, --dry-run or --list-ports, when given; --list-ports when given with another.
  std::string listing;
};

const std::string& ValueOf(const Given& given) {
  if (given.value == kNoValue) throw std::invalid_argument(given.name + " needs a value");
  return given.value;
}

int CountOf(const Given& given, const CountBounds& bounds) {
  const std::string& text = ValueOf(given);
  const std::optional<int> count = ReadCount(text, bounds, ValueSpelling::kCommandLine);
  if (!count) throw std::invalid_argument(ValueRefusedText(given.name, bounds.takes, text));
  return *count;
}

// Whether two names lead to one device: the same text, the same COM number, or on POSIX the
// same file (device and inode) through any links.
bool SameDevice(const std::string& one, const std::string& other) {
  if (one == other) return true;
  const auto oneNumber = ComPortNumber(one);
  if (oneNumber && oneNumber == ComPortNumber(other)) return true;
  return NameSameFile(PathFromUtf8(one), PathFromUtf8(other));
}

// A value after --monitor that reads as a file name is the HEX file, as when --monitor ends
// the options.
bool LooksLikeFileName(const std::string& text) {
  return !text.empty() && (text[0] < '0' || text[0] > '9') &&
         text.find_first_of("./\\") != std::string::npos;
}

// What a user used to other flashers meant by a --port value that is no number: a COM name is
// its number, a device's path is --device's.
void RefuseDeviceAsPort(const Given& given) {
  const std::string& text = ValueOf(given);
  if (ReadCount(text, kPortBounds, ValueSpelling::kCommandLine)) return;
  const std::string refused = ValueRefusedText(given.name, kPortBounds.takes, text);
  if (const std::optional<int> number = ComPortNumber(text))
    throw std::invalid_argument(refused + "; for COM" + std::to_string(*number) + " give --port " +
                                std::to_string(*number));
  if (text.find_first_of("/\\") != std::string::npos)
    throw std::invalid_argument(refused + "; to open a device by its name, give --device " + text);
}

void ApplyPort(Line& line, const Given& given) {
  Options& options = line.options;
  RefuseDeviceAsPort(given);
  const int port = CountOf(given, kPortBounds);
  if (options.portGiven) {
    if (port == options.port || std::ranges::count(options.otherPorts, port) != 0)
      throw std::invalid_argument("port " + std::to_string(port) + " is given twice");
    options.otherPorts.push_back(port);
  } else {
    options.port = port;
  }
  options.portGiven = true;
}

void ApplyDevice(Line& line, const Given& given) {
  Options& options = line.options;
  const std::string& device = ValueOf(given);
  if (device.empty()) throw std::invalid_argument("--device needs a path");
  if (options.device.empty()) {
    options.device = device;
    return;
  }
  // Another name for a device already given (a symbolic link, \\.\COM3 for COM3) would have the
  // run hold it twice, the second copy failing as "in use".
  const auto same = [&](const std::string& earlier) { return SameDevice(device, earlier); };
  if (same(options.device) || std::ranges::any_of(options.otherDevices, same))
    throw std::invalid_argument("the device " + device + " is given twice");
  options.otherDevices.push_back(device);
}

void ApplyReset(Line& line, const Given& given) {
  const std::string& text = ValueOf(given);
  const std::optional<ResetLine> reset = ReadResetLine(text, ValueSpelling::kCommandLine);
  if (!reset) throw std::invalid_argument(ValueRefusedText(given.name, kResetLineTakes, text));
  line.options.reset = *reset;
}

void ApplyMonitor(Line& line, const Given& given) {
  line.options.monitorBaud = link::kLinkBaud;
  if (given.value == kNoValue) return;
  // "--monitor fw.hex": the parser took the file for the baud rate.
  if (LooksLikeFileName(given.value)) {
    line.files.insert(line.files.begin(), given.value);
    return;
  }
  for (const int baud : kMonitorBauds) {
    if (given.value == std::to_string(baud)) {
      line.options.monitorBaud = baud;
      return;
    }
  }
  throw std::invalid_argument(
      ValueRefusedText(given.name, "a baud rate such as 9600 or 115200", given.value));
}

void ApplyLog(Line& line, const Given& given) {
  line.options.logPath = ValueOf(given);
  // An empty path would fall back to the default log and overwrite it unasked.
  if (line.options.logPath.empty()) throw std::invalid_argument("--log needs a path");
}

void ApplyListing(Line& line, const Given& given) {
  // The port listing takes no other: it is the one the refusals name.
  if (line.listing != "--list-ports") line.listing = given.name;
  if (given.name == "--list-ports")
    line.options.mode = Mode::kListPorts;
  else if (line.options.mode != Mode::kListPorts)
    line.options.mode = given.name == "--list" ? Mode::kList : Mode::kDryRun;
}

enum class Takes { kNothing, kValue, kMaybeValue };

// The listings an option would do nothing with, and so is refused with.
enum Listings : unsigned {
  kNoListing = 0,
  kList = 1,
  kDryRun = 2,
  kListPorts = 4,
  kFileListings = kList | kDryRun,
  kEveryListing = kList | kDryRun | kListPorts,
};

// A rule an option's use must keep, checked once the whole line is read.
struct Needs {
  // What it needs, as the refusal says it: "--count needs --repeat".
  const char* what = nullptr;
  bool (*met)(const Options&) = nullptr;
};

// One option: how CLI11 takes it, what it does, what it goes with, and its lines in the help.
struct OptionRow {
  const char* names = nullptr;  // as CLI11 takes them: "-p,--port"
  Takes takes = Takes::kNothing;
  // Given again, it adds another board; every other option takes effect once and is refused
  // when given twice.
  bool perBoard = false;
  unsigned refusedWith = kNoListing;  // the Listings it would do nothing with
  // What the refusal with a listing says instead of "<option> goes with an upload, not with
  // <listing>".
  const char* listingRefusal = nullptr;
  // "--trace watches one board": refused with several boards, adding "; give one --port or
  // --device".
  const char* oneBoard = nullptr;
  Needs needs = {};
  void (*apply)(Line&, const Given&) = nullptr;
  const char* section = nullptr;  // the help's heading over it
  // The help's name for its value: "N", or "[=BAUD]" for one that may be left out.
  const char* value = nullptr;
  const char* help = nullptr;  // its lines in the help, each after the option's column
};

constexpr char kBoard[] = "The board:";
constexpr char kUpload[] = "The upload:";
constexpr char kOutput[] = "What is printed and written:";
constexpr char kListings[] =
    "Listings (they open no port; --log, --reset, --run, --monitor, --wait-port and\n"
    "--json are refused with them, as they would do nothing):";

bool ResetPulses(const Options& options) {
  return options.reset != ResetLine::kNone;
}
bool Repeats(const Options& options) {
  return options.repeat;
}

// Every option picupload-cli takes, in the order of its help.
const OptionRow kOptionTable[] = {
    {.names = "-p,--port",
     .takes = Takes::kValue,
     .perBoard = true,
     .apply = ApplyPort,
     .section = kBoard,
     .value = "N",
     .help = "COM port number 1 to 255, opened as the window opens it;\n"
             "on Linux the [Devices] section of the window's\n"
             "picupload.ini maps COM<N> to a device, else\n"
             "/dev/ttyS<N-1>. Without --port or --device: the port\n"
             "the window saved, else the only USB or Bluetooth\n"
             "serial port present (several or none: refused)"},
    {.names = "-d,--device",
     .takes = Takes::kValue,
     .perBoard = true,
     .apply = ApplyDevice,
     .section = kBoard,
     .value = "PATH",
     .help = "open this serial device instead\n"
             "--port or --device given again: the same image goes to\n"
             "every board at once, each with its own log beside the\n"
             "upload log, named after it and the device\n"
             "(test-ttyUSB0.log), then a table of outcomes"},
    {.names = "-b,--bluetooth",
     .apply = [](Line& line, const Given&) { line.options.bluetooth = true; },
     .section = kBoard,
     .help = "Bluetooth serial link: longer timeouts, 1 s settle\n"
             "after opening"},
    {.names = "--wait-port",
     .takes = Takes::kValue,
     .refusedWith = kEveryListing,
     .oneBoard = "--wait-port waits for one board",
     .apply =
         [](Line& line, const Given& given) {
           line.options.waitPortSeconds = CountOf(given, kWaitPortBounds);
         },
     .section = kBoard,
     .value = "SECONDS",
     .help = "wait up to SECONDS (1 to 3600) for a missing device to\n"
             "appear, as a board's own USB adapter does once plugged\n"
             "in, and for its permissions to settle; one board only:\n"
             "refused with several --port or --device"},
    {.names = "--reset",
     .takes = Takes::kValue,
     .refusedWith = kEveryListing,
     .apply = ApplyReset,
     .section = kBoard,
     .value = "LINE",
     .help = "the board resets the chip from the adapter's dtr or rts\n"
             "line: pulse it before the first poll and while nothing\n"
             "answers (default none)"},
    {.names = "--reset-invert",
     .refusedWith = kEveryListing,
     .needs = {"--reset dtr or --reset rts", ResetPulses},
     .apply = [](Line& line, const Given&) { line.options.resetInverted = true; },
     .section = kBoard,
     .help = "the line resets the chip when released, not asserted"},
    {.names = "--reset-every",
     .takes = Takes::kValue,
     .refusedWith = kEveryListing,
     .needs = {"--reset dtr or --reset rts", ResetPulses},
     .apply =
         [](Line& line, const Given& given) {
           line.options.resetEveryPolls = CountOf(given, kResetEveryBounds);
         },
     .section = kBoard,
     .value = "N",
     .help = "polls between two reset pulses, 0 to 100 (default 25;\n"
             "0: once)"},
    {.names = "--erase-bootloader",
     .apply = [](Line& line, const Given&) { line.options.protectBootloader = false; },
     .section = kUpload,
     .help = "also send words at 0x1FA0 and above (asks first; the\n"
             "bootloader region is protected by default)"},
    {.names = "-y,--yes",
     .apply = [](Line& line, const Given&) { line.options.yes = true; },
     .section = kUpload,
     .help = "answer yes to that question"},
    {.names = "--frame-words",
     .takes = Takes::kValue,
     .apply =
         [](Line& line, const Given& given) {
           line.options.mergedFrameWords =
               static_cast<std::size_t>(CountOf(given, kFrameWordsBounds));
         },
     .section = kUpload,
     .value = "N",
     .help = "send words that follow each other in frames of up to N\n"
             "words (8 to 127) instead of one frame per HEX record:\n"
             "fewer round trips, so a full image in 16-byte records\n"
             "goes 6.1 times faster over a link with a 16 ms reply\n"
             "latency (a USB adapter's timer, Bluetooth). The chip's\n"
             "bootloader must take frames of N words (127 is the\n"
             "protocol's largest; a bootloader may be built with a\n"
             "smaller buffer)"},
    {.names = "--repeat",
     .refusedWith = kFileListings,
     .oneBoard = "--repeat flashes boards one after another on one port",
     .apply = [](Line& line, const Given&) { line.options.repeat = true; },
     .section = kUpload,
     .help = "board after board: after each upload keep the port\n"
             "open, wait for the next board without an attempt limit,\n"
             "until Ctrl-C; each board's outcome is added to\n"
             "picupload-boards.log beside the upload log"},
    {.names = "--count",
     .takes = Takes::kValue,
     .needs = {"--repeat", Repeats},
     .apply =
         [](Line& line, const Given& given) {
           line.options.boardCount = CountOf(given, kBoardCountBounds);
         },
     .section = kUpload,
     .value = "N",
     .help = "with --repeat, stop after N boards"},
    {.names = "--run",
     .refusedWith = kEveryListing,
     .needs = {"--reset dtr or --reset rts: without a reset line wired to the board, switch it "
               "off and on to start the new program",
               ResetPulses},
     .apply = [](Line& line, const Given&) { line.options.run = true; },
     .section = kUpload,
     .help = "after a successful upload pulse the reset line once, so\n"
             "that the new program starts without a power cycle;\n"
             "with --monitor, what it prints is shown from its start.\n"
             "Needs --reset; not with --repeat"},
    {.names = "--monitor",
     .takes = Takes::kMaybeValue,
     .refusedWith = kEveryListing,
     .oneBoard = "--monitor watches one board",
     .apply = ApplyMonitor,
     .section = kUpload,
     .value = "[=BAUD]",
     .help = "after a successful upload keep the port open and print\n"
             "what the chip sends once it is power-cycled (or reset\n"
             "by --run), until Ctrl-C (default 115200)"},
    {.names = "--log",
     .takes = Takes::kValue,
     .refusedWith = kEveryListing,
     .apply = ApplyLog,
     .section = kOutput,
     .value = "PATH",
     .help = "upload log (default: test.log beside the program, or\n"
             "in $XDG_STATE_HOME/picupload when installed)"},
    {.names = "-q,--quiet",
     .apply = [](Line& line, const Given&) { line.options.quiet = true; },
     .section = kOutput,
     .help = "print only the outcome"},
    {.names = "--trace",
     .refusedWith = kEveryListing,
     .listingRefusal = "--trace watches an upload's port; listings open none",
     .oneBoard = "--trace watches one board",
     .apply = [](Line& line, const Given&) { line.options.trace = true; },
     .section = kOutput,
     .help = "print every port operation on standard error, with the\n"
             "bytes sent (>) and received (<) in hex and the seconds\n"
             "since the start"},
    {.names = "--json",
     .refusedWith = kFileListings,
     .apply = [](Line& line, const Given&) { line.options.json = true; },
     .section = kOutput,
     .help = "one JSON event per line on standard output, nothing\n"
             "else there"},
    {.names = "--list",
     .apply = ApplyListing,
     .section = kListings,
     .help = "print the code table and its checksum"},
    {.names = "--dry-run",
     .apply = ApplyListing,
     .section = kListings,
     .help = "print the log line of every frame an upload would send"},
    {.names = "--list-ports",
     .apply = ApplyListing,
     .section = kListings,
     .help = "print the serial ports present, most useful first, with\n"
             "the port numbers that open them; with --json as a JSON\n"
             "array"},
    // Help and the version win over the rest of the line: ParseArguments looks for them first.
    {.names = "-V,--version",
     .apply = [](Line& line, const Given&) { line.options.mode = Mode::kVersion; },
     .section = kListings,
     .help = "print the version (with --json as a JSON object)"},
    {.names = "-h,--help",
     .apply = [](Line& line, const Given&) { line.options.mode = Mode::kHelp; },
     .section = kListings,
     .help = "print this text"},
};

// Pairs of options of which one line may hold only one, and why when it is not plain.
struct Exclusion {
  const char* one;
  const char* other;
  const char* why = nullptr;
};
constexpr Exclusion kExclusions[] = {
    {"--list", "--dry-run"},
    {"--port", "--device"},
    {"--repeat", "--monitor"},
    // A board waits for its leaving while its bootloader still answers; a board whose program was
    // started answers nothing, would be taken for gone, and at the next reset pulse be flashed
    // again as the next board.
    {"--repeat", "--run",
     "a board whose new program runs no longer answers the polls that tell it is still "
     "connected, so it would be flashed again as the next board"},
};

// "--port" of "-p,--port".
std::string LongName(const OptionRow& row) {
  const std::string names = row.names;
  return names.substr(names.rfind(',') + 1);
}

const OptionRow& RowNamed(const std::string& longName) {
  for (const OptionRow& row : kOptionTable)
    if (LongName(row) == longName) return row;
  throw std::logic_error("no option " + longName);
}

unsigned ListingOf(const std::string& listing) {
  return listing == "--list" ? kList : listing == "--dry-run" ? kDryRun : kListPorts;
}

// The command line as CLI11 splits it: --opt=value, -p3, -qy and "--" handled by the parser,
// unknown options and the HEX file left over in order.
struct SplitLine {
  std::vector<Given> given;
  std::vector<std::string> unknown;
  std::vector<std::string> files;
};

// "--list=yes" is no flag, and "--port=" no value: CLI11 would take the first as true or false
// and the next argument for the value of the second.
void RefuseMisusedEquals(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    const std::size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos) continue;
    const std::string name = arg.substr(0, equals);
    for (const OptionRow& row : kOptionTable) {
      if (LongName(row) != name) continue;
      if (row.takes == Takes::kNothing) throw std::invalid_argument(name + " takes no value");
      if (equals + 1 == arg.size()) throw std::invalid_argument(name + " needs a value");
    }
  }
}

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
  for (const OptionRow& row : kOptionTable) {
    if (row.takes == Takes::kNothing) {
      // "--list=yes" is refused rather than read as true or false.
      app.add_flag(row.names)->disable_flag_override();
    } else {
      // Zero or one value: a missing value is ours to name ("--port needs a value").
      app.add_option(row.names)
          ->expected(0, 1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->default_str(kNoValue);
    }
  }
  RefuseMisusedEquals(argc, argv);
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

// The rules between options, once the whole line is read: what goes with a listing, what
// excludes what, what needs what, and what watches one board.
void CheckTheWhole(const Line& line, const std::vector<Given>& given) {
  const Options& options = line.options;
  const auto has = [&](const char* name) {
    return std::ranges::any_of(given, [&](const Given& g) { return g.name == name; });
  };
  if (line.files.size() > 1) {
    // "-b 115200", a baud rate as other flashers take it: here -b is --bluetooth.
    const bool baudAfterB =
        has("--bluetooth") && std::ranges::any_of(line.files, [](const std::string& file) {
          return !file.empty() &&
                 std::ranges::all_of(file, [](char c) { return c >= '0' && c <= '9'; });
        });
    throw std::invalid_argument(std::string("one HEX file is expected") +
                                (baudAfterB ? "; -b is --bluetooth here, and " + kFixedSpeed : ""));
  }
  for (const Exclusion& exclusion : kExclusions)
    if (has(exclusion.one) && has(exclusion.other))
      throw std::invalid_argument(
          std::string(exclusion.one) + " and " + exclusion.other + " exclude each other" +
          (exclusion.why != nullptr ? std::string(": ") + exclusion.why : std::string()));
  if (!line.listing.empty()) {
    if (options.mode == Mode::kListPorts &&
        (has("--list") || has("--dry-run") || !line.files.empty()))
      throw std::invalid_argument("--list-ports takes no HEX file and no other listing");
    const unsigned listing = ListingOf(line.listing);
    for (const Given& g : given) {
      const OptionRow& row = RowNamed(g.name);
      if ((row.refusedWith & listing) == 0) continue;
      if (row.listingRefusal != nullptr) throw std::invalid_argument(row.listingRefusal);
      throw std::invalid_argument(g.name + " goes with an upload, not with " + line.listing);
    }
  }
  if (options.mode == Mode::kListPorts) return;
  const bool severalBoards = !options.otherPorts.empty() || !options.otherDevices.empty();
  for (const Given& g : given) {
    const OptionRow& row = RowNamed(g.name);
    if (row.needs.met != nullptr && !row.needs.met(options))
      throw std::invalid_argument(g.name + " needs " + row.needs.what);
  }
  for (const Given& g : given) {
    const OptionRow& row = RowNamed(g.name);
    if (row.oneBoard != nullptr && severalBoards)
      throw std::invalid_argument(std::string(row.oneBoard) + "; give one --port or --device");
  }
  if (options.reset != link::ResetLine::kNone) {
    std::vector<std::string> named = options.otherDevices;
    named.push_back(options.device);
    for (const std::string& device : named)
      if (const std::string refused = ResetRefusedOn(device); !refused.empty())
        throw std::invalid_argument(refused);
  }
  if (line.files.empty()) throw std::invalid_argument("no HEX file given");
}

// "  -p, --port N          COM port number...": the option's column, then its lines.
std::string HelpLines(const OptionRow& row) {
  constexpr std::size_t kColumn = 24;
  std::string names = row.names;
  if (const std::size_t comma = names.find(','); comma != std::string::npos)
    names.insert(comma + 1, " ");
  if (row.value != nullptr) names += (row.value[0] == '[' ? "" : " ") + std::string(row.value);
  std::string text = "  " + names;
  text += text.size() < kColumn ? std::string(kColumn - text.size(), ' ')
                                : "\n" + std::string(kColumn, ' ');
  const std::string help = row.help;
  for (std::size_t start = 0; start <= help.size();) {
    const std::size_t end = std::min(help.find('\n', start), help.size());
    if (start != 0) text += std::string(kColumn, ' ');
    text += help.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return text;
}

}  // namespace

std::vector<std::string> OptionSpellings() {
  std::vector<std::string> spellings;
  for (const OptionRow& row : kOptionTable) {
    const std::string names = row.names;
    for (std::size_t start = 0; start <= names.size();) {
      const std::size_t end = std::min(names.find(',', start), names.size());
      spellings.push_back(names.substr(start, end - start));
      start = end + 1;
    }
  }
  return spellings;
}

std::vector<std::string> OptionsTakingValues() {
  std::vector<std::string> spellings;
  for (const OptionRow& row : kOptionTable) {
    if (row.takes == Takes::kNothing) continue;
    const std::string names = row.names;
    if (const std::size_t comma = names.find(','); comma != std::string::npos)
      spellings.push_back(names.substr(0, comma));
    spellings.push_back(LongName(row));
  }
  return spellings;
}

std::string ResetRefusedOn(const std::string& device) {
  // A raw TCP port passes the bytes only: no line of the adapter reaches the chip through it.
  const auto network = link::ParseNetworkDevice(device);
  if (!network || network->kind != link::NetworkDevice::Kind::kRawTcp) return "";
  return "--reset needs the adapter's modem lines, which " + device +
         " does not carry (socket:// passes the bytes only); use rfc2217:// for a reset line";
}

std::string UsageText() {
  std::string text =
      "Usage: picupload-cli [OPTIONS] FILE.hex\n"
      "       picupload-cli --list [--erase-bootloader] [--frame-words N] FILE.hex\n"
      "       picupload-cli --dry-run [--erase-bootloader] [--frame-words N] FILE.hex\n"
      "       picupload-cli --list-ports [--json]\n"
      "\n"
      "Uploads FILE.hex to a PIC16F876A through its serial bootloader (115200 8N1).\n"
      "A value follows its option as --port 3, --port=3 or -p 3.\n";
  const char* section = nullptr;
  for (const OptionRow& row : kOptionTable) {
    if (row.section != section) {
      section = row.section;
      text += "\n" + std::string(section) + "\n";
    }
    text += HelpLines(row);
  }
  return text +
         "\n"
         "Settings: picupload.ini beside the program when it was unpacked into a folder\n"
         "of yours (or a picupload.ini is there already); once installed,\n"
         "$XDG_CONFIG_HOME/picupload/picupload.ini (default ~/.config) on Linux and\n"
         "%APPDATA%\\picupload\\picupload.ini on Windows.\n"
         "\n"
         "Exit status: 0 success, 1 upload failed or not started, 2 bad usage, rejected\n"
         "file or nothing to send, 130 cancelled (Ctrl-C, SIGTERM and SIGHUP cancel the\n"
         "upload), 141 a listing cut short because its reader went away (| head).\n";
}

Options ParseArguments(int argc, const char* const* argv) {
  const SplitLine split = Split(argc, argv);
  Line line;
  // Asked for help or the version, the user gets it, whatever else the line holds.
  const auto given = [&](const char* name) {
    return std::ranges::any_of(split.given, [&](const Given& g) { return g.name == name; });
  };
  if (given("--help")) {
    line.options.mode = Mode::kHelp;
    return line.options;
  }
  if (given("--version")) {
    line.options.mode = Mode::kVersion;
    line.options.json = given("--json");
    return line.options;
  }
  if (!split.unknown.empty())
    throw std::invalid_argument("unknown option " + split.unknown.front() +
                                OtherFlashersHabit(split.unknown.front()));
  line.files = split.files;
  std::set<std::string> seen;
  for (const Given& g : split.given) {
    const OptionRow& row = RowNamed(g.name);
    if (!seen.insert(g.name).second && !row.perBoard)
      throw std::invalid_argument(g.name + " is given twice");
    row.apply(line, g);
  }
  CheckTheWhole(line, split.given);
  if (!line.files.empty()) line.options.file = line.files.front();
  return line.options;
}

}  // namespace picupload::cli
