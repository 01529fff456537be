/*
 * Builds the JSON that picupload-cli writes on standard output: one object per line for each
 * event, the port listing as an array, and the version object. Each string goes through ValidUtf8
 * first, since the JSON library takes only valid UTF-8, and each dump goes through
 * WithEveryControlEscaped, so no raw control byte reaches a terminal. JsonEventHost stamps each
 * event with its device and board, and JsonEvent keeps its keys in insertion order.
 * JsonEventWriter writes each whole line under a mutex, so lines from several hosts sharing one
 * writer do not interleave.
 */
#include "cli/json_events.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "image/file_access.h"
#include "image/hex_text.h"

namespace picupload::cli {

namespace {

bool IsContinuation(unsigned char byte) {
  // A continuation byte has the bit pattern 10xxxxxx.
  return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence that starts `text`, or 0 when it does not start one.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // Bounds for the second byte; they tighten for some leads to reject overlong forms, UTF-16
  // surrogates and code points above U+10FFFF, which the lead byte alone cannot show.
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  // C0 and C1 are excluded as leads, since they can only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;   // overlong
    if (lead == 0xED) secondHigh = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;   // overlong
    if (lead == 0xF4) secondHigh = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; e.g. E2 82 alone gives 0, so each of the
  // two bytes is escaped on its own.
  if (text.size() < length || byte(1) < secondLow || byte(1) > secondHigh) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!IsContinuation(byte(i))) return 0;
  return length;
}

// `text` with every byte that is not part of valid UTF-8 replaced by the text \xNN, as the
// terminal shows it: the JSON writer takes only valid UTF-8.
std::string ValidUtf8(std::string_view text) {
  std::string valid;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // ASCII bytes pass unchanged; any other byte either starts a whole valid sequence that is
    // copied as a unit, or is escaped alone, and scanning resumes at the next byte.
    const std::size_t length = byte < 0x80 ? 1 : Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      char escaped[8];
      // %02X gives two uppercase hex digits, and escaped has room for the four characters and the
      // terminator.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      valid += escaped;
      ++i;
    } else {
      valid.append(text.substr(i, length));
      i += length;
    }
  }
  return valid;
}

// The library escapes C0 controls; DEL and the C1 controls are valid JSON raw, but a terminal
// acts on them, so they are escaped too. Outside strings a JSON text is plain ASCII, and the
// text is valid UTF-8, so C2 followed by 80 to 9F is always a C1 control.
std::string WithEveryControlEscaped(const std::string& json) {
  std::string escaped;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    unsigned control = 0x100;
    if (byte == 0x7F) control = byte;
    if (byte == 0xC2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) < 0xA0)
      control = static_cast<unsigned char>(json[++i]);
    // control stays at 0x100, outside the byte range, for each byte that needs no escape.
    if (control == 0x100) {
      escaped += json[i];
      continue;
    }
    char unicode[8];
    std::snprintf(unicode, sizeof unicode, "\\u%04x", control);
    escaped += unicode;
  }
  return escaped;
}

std::string Dump(const nlohmann::ordered_json& value) {
  return WithEveryControlEscaped(value.dump());
}

std::string_view TransportToken(link::PortTransport transport) {
  switch (transport) {
    case link::PortTransport::kUsb:
      return "usb";
    case link::PortTransport::kBluetooth:
      return "bluetooth";
    case link::PortTransport::kBuiltIn:
      return "built-in";
    case link::PortTransport::kPseudo:
      return "pseudo-terminal";
    case link::PortTransport::kOther:
      break;
  }
  return "other";
}

nlohmann::ordered_json TextOrNullValue(const std::string& text) {
  // An empty text becomes JSON null, so a script reads null rather than an empty string.
  if (text.empty()) return nullptr;
  return ValidUtf8(text);
}

nlohmann::ordered_json HexOrNull(const std::optional<std::uint16_t>& id) {
  if (!id) return nullptr;
  char digits[8];
  // Four lowercase hex digits, zero-padded; e.g. an id of 0x2A3 gives "02a3".
  std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(*id));
  return digits;
}

}  // namespace

std::string JsonString(std::string_view text) {
  // Returns the JSON string with its quotes; e.g. a"b gives "a\"b".
  return Dump(ValidUtf8(text));
}

struct JsonEvent::Fields {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
};

JsonEvent::JsonEvent(std::string_view name) : fields_(std::make_unique<Fields>()) {
  // Each event begins with its "event" key, since the object keeps insertion order.
  Text("event", name);
}
// Copying deep-copies the object, so a copy never shares its fields with its source.
JsonEvent::JsonEvent(const JsonEvent& other) : fields_(std::make_unique<Fields>(*other.fields_)) {}
JsonEvent::JsonEvent(JsonEvent&&) noexcept = default;
JsonEvent& JsonEvent::operator=(JsonEvent&&) noexcept = default;
JsonEvent::~JsonEvent() = default;

JsonEvent& JsonEvent::Text(std::string_view key, std::string_view value) {
  // Setting a key again replaces its value but keeps its first position.
  fields_->object[std::string(key)] = ValidUtf8(value);
  return *this;
}

JsonEvent& JsonEvent::Null(std::string_view key) {
  fields_->object[std::string(key)] = nullptr;
  return *this;
}

JsonEvent& JsonEvent::TextOrNull(std::string_view key, std::string_view value) {
  // An empty value becomes null instead of an empty string.
  return value.empty() ? Null(key) : Text(key, value);
}

JsonEvent& JsonEvent::Number(std::string_view key, long long value) {
  fields_->object[std::string(key)] = value;
  return *this;
}

JsonEvent& JsonEvent::Seconds(std::string_view key, double seconds) {
  fields_->object[std::string(key)] = seconds;
  return *this;
}

JsonEvent& JsonEvent::Flag(std::string_view key, bool value) {
  fields_->object[std::string(key)] = value;
  return *this;
}

std::string JsonEvent::Line() const {
  // The library writes a number with as many digits as it needs; seconds are written with three
  // decimals, so that a script reads 0.000, not 0.0, and a time is never shown as 1e-05.
  std::string line = "{";
  // Written key by key instead of in one dump so that floats can be formatted apart; items() walks
  // the keys in insertion order.
  for (const auto& [key, value] : fields_->object.items()) {
    if (line.size() > 1) line += ',';
    line += Dump(key) + ':';
    // Only float values take this path; values set through Number are integers, and they and the
    // flags go through the library unchanged.
    if (value.is_number_float()) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f", value.get<double>());
      line += seconds;
    } else {
      line += Dump(value);
    }
  }
  // The newline ends each event, making one line per event.
  return line + "}\n";
}

std::string_view ReasonOf(const link::Outcome& outcome) {
  // A success gets an empty view, which TextOrNull turns into a null reason.
  return outcome.Succeeded() ? std::string_view() : link::ReasonName(outcome.failure);
}

std::string PortListJson(const std::vector<link::PortInfo>& ports, const link::DeviceMap& devices) {
  // An empty listing is written as [] on one line; otherwise each port object goes on its own
  // indented line.
  if (ports.empty()) return "[]\n";
  std::string json = "[";
  for (const link::PortInfo& port : ports) {
    nlohmann::ordered_json openedBy = nlohmann::ordered_json::array();
    for (const int number : link::PortNumbersOpening(port, devices)) openedBy.push_back(number);
    const nlohmann::ordered_json object = {{"device", ValidUtf8(port.device)},
                                           {"by_id", TextOrNullValue(port.byIdName)},
                                           {"by_path", TextOrNullValue(port.byPathName)},
                                           {"transport", TransportToken(port.transport)},
                                           {"vendor_id", HexOrNull(port.vendorId)},
                                           {"product_id", HexOrNull(port.productId)},
                                           {"manufacturer", TextOrNullValue(port.manufacturer)},
                                           {"product", TextOrNullValue(port.product)},
                                           {"serial_number", TextOrNullValue(port.serialNumber)},
                                           {"driver", TextOrNullValue(port.driver)},
                                           {"friendly_name", TextOrNullValue(port.friendlyName)},
                                           {"instance_id", TextOrNullValue(port.instanceId)},
                                           {"opened_by", std::move(openedBy)}};
    // A size of 1 means only "[" has been written so far, so the first object gets no leading
    // comma.
    json += (json.size() == 1 ? "\n  " : ",\n  ") + Dump(object);
  }
  return json + "\n]\n";
}

std::string VersionJson(std::string_view version) {
  const nlohmann::ordered_json object = {{"program", "picupload-cli"},
                                         {"version", ValidUtf8(version)}};
  return Dump(object) + "\n";
}

void JsonEventWriter::Write(const JsonEvent& event) {
  const std::string line = event.Line();
  // The line is built before the lock is taken, so only the write itself is serialized.
  std::lock_guard lock(mutex_);
  // A closed output loses the events, never the upload.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

JsonEventHost::JsonEventHost(JsonEventWriter& writer, std::string device, int board)
    : writer_(writer), device_(std::move(device)), board_(board) {}

JsonEvent JsonEventHost::Event(std::string_view name) const {
  JsonEvent event(name);
  // The stamps are left out when the host was given an empty device or board 0.
  if (!device_.empty()) event.Text("device", device_);
  if (board_ != 0) event.Number("board", board_);
  return event;
}

void JsonEventHost::WritePort(const PolledPort& port) {
  JsonEvent event = Event("port");
  if (port.number) {
    event.Number("number", *port.number);
  } else {
    event.Null("number");
  }
  // The polled device is added only when the host stamps none, so "device" appears once.
  if (device_.empty()) event.Text("device", port.device);
  event.TextOrNull("by_id", port.byIdName)
      .TextOrNull("product", port.product)
      .Text("chosen_by", port.chosenBy)
      .Flag("bluetooth", port.bluetooth)
      .Text("text", port.guide);
  Write(event);
}

void JsonEventHost::Attempt(int attempt, int limit) {
  JsonEvent event = Event("attempt");
  event.Number("attempt", attempt);
  // Polls without a limit: a script reads null, not a missing key.
  if (limit != 0) {
    event.Number("limit", limit);
  } else {
    event.Null("limit");
  }
  Write(event);
}

void JsonEventHost::Detected() {
  // Starts the ETA clock when the chip answers, as ConsoleHost does.
  remaining_.Start();
  Write(Event("detected"));
}

void JsonEventHost::FrameAcknowledged(std::size_t frame, std::size_t frames, std::uint16_t address,
                                      int percent) {
  JsonEvent event = Event("progress");
  event.Number("frame", static_cast<long long>(frame))
      .Number("frames", static_cast<long long>(frames))
      .Number("percent", percent)
      .Text("address", "0x" + image::Hex4(address));
  // After the last frame nothing is left to wait for; a script reads 0, not a missing key.
  const std::optional<double> left =
      frame >= frames ? std::optional<double>(0.0) : remaining_.After(frame, frames);
  // Before Detected, at frame 0, or when no time has passed, After gives none and the key is left
  // out.
  if (left) event.Seconds("eta_s", *left);
  Write(event);
}

void JsonEventHost::Note(const std::string& text) {
  Write(Event("note").Text("text", text));
}

void JsonEventHost::WriteEnd(const link::Outcome& outcome, const std::string& hint, int exitStatus,
                             const std::filesystem::path& log) {
  // "seconds" runs from start_ to now, while "upload_seconds" is the outcome's own took.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  JsonEvent event = Event("end");
  event.Flag("ok", outcome.Succeeded())
      .TextOrNull("reason", ReasonOf(outcome))
      .Text("message", outcome.message)
      .TextOrNull("detail", outcome.detail)
      .TextOrNull("hint", hint)
      .Number("exit", exitStatus)
      .Text("log", PathText(log))
      .Number("frames", static_cast<long long>(outcome.framesAcknowledged))
      .Number("words", static_cast<long long>(outcome.wordsAcknowledged))
      .Seconds("upload_seconds", std::chrono::duration<double>(outcome.took).count())
      .Seconds("seconds", seconds);
  Write(event);
}

// An end event built without a host: it carries no device or board stamp, its hint is null, and it
// has no frame or timing keys.
JsonEvent RefusalEvent(std::string_view reason, const std::string& message,
                       const std::string& detail, int exitStatus) {
  JsonEvent event("end");
  event.Flag("ok", false)
      .Text("reason", reason)
      .Text("message", message)
      .TextOrNull("detail", detail)
      .Null("hint")
      .Number("exit", exitStatus);
  return event;
}

}  // namespace picupload::cli
