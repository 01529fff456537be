#include "cli/json_events.h"

#include <cstdio>

#include "image/file_access.h"
#include "image/hex_text.h"

namespace picupload::cli {

namespace {

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence that starts `text`, or 0 when it does not start one.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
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
  if (text.size() < length || byte(1) < secondLow || byte(1) > secondHigh) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!IsContinuation(byte(i))) return 0;
  return length;
}

std::string UnicodeEscape(unsigned code) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
  return escaped;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          json += "\\\"";
          break;
        case '\\':
          json += "\\\\";
          break;
        case '\n':
          json += "\\n";
          break;
        case '\r':
          json += "\\r";
          break;
        case '\t':
          json += "\\t";
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            json += UnicodeEscape(byte);
          } else {
            json += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\\\x%02X", byte);
      json += escaped;
      ++i;
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      json += UnicodeEscape(static_cast<unsigned char>(text[i + 1]));  // a C1 control
      i += 2;
    } else {
      json.append(text.substr(i, length));
      i += length;
    }
  }
  return json + "\"";
}

JsonEvent::JsonEvent(std::string_view name) : body_("{\"event\":" + JsonString(name)) {}

void JsonEvent::Key(std::string_view key) {
  body_ += ',' + JsonString(key) + ':';
}

JsonEvent& JsonEvent::Text(std::string_view key, std::string_view value) {
  Key(key);
  body_ += JsonString(value);
  return *this;
}

JsonEvent& JsonEvent::Null(std::string_view key) {
  Key(key);
  body_ += "null";
  return *this;
}

JsonEvent& JsonEvent::TextOrNull(std::string_view key, std::string_view value) {
  return value.empty() ? Null(key) : Text(key, value);
}

JsonEvent& JsonEvent::Number(std::string_view key, long long value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

JsonEvent& JsonEvent::Seconds(std::string_view key, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  Key(key);
  body_ += text;
  return *this;
}

JsonEvent& JsonEvent::Flag(std::string_view key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

std::string JsonEvent::Line() const {
  return body_ + "}\n";
}

void JsonEventWriter::Write(const JsonEvent& event) {
  const std::string line = event.Line();
  std::lock_guard lock(mutex_);
  // A closed output loses the events, never the upload.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

JsonEventHost::JsonEventHost(JsonEventWriter& writer, std::string device, int board)
    : writer_(writer), device_(std::move(device)), board_(board) {}

JsonEvent JsonEventHost::Event(std::string_view name) const {
  JsonEvent event(name);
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
  if (left) event.Seconds("eta_s", *left);
  Write(event);
}

void JsonEventHost::Note(const std::string& text) {
  Write(Event("note").Text("text", text));
}

void JsonEventHost::WriteEnd(const link::Outcome& outcome, const std::string& hint, int exitStatus,
                             const std::filesystem::path& log) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  JsonEvent event = Event("end");
  event.Flag("ok", outcome.Succeeded())
      .Text("message", outcome.message)
      .TextOrNull("detail", PlainText(outcome.detail))
      .TextOrNull("hint", PlainText(hint))
      .Number("exit", exitStatus)
      .Text("log", PathText(log))
      .Seconds("seconds", seconds);
  Write(event);
}

std::string PlainText(std::string_view text) {
  constexpr std::string_view kPrefix = "hint: ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  std::string plain;
  bool lineStart = true;
  for (const char ch : text) {
    if (lineStart && ch == ' ') continue;
    plain += ch;
    lineStart = ch == '\n';
  }
  return plain;
}

JsonEvent RefusalEvent(const std::string& reason, const std::string& detail, int exitStatus) {
  JsonEvent event("end");
  event.Flag("ok", false)
      .Text("message", reason)
      .TextOrNull("detail", PlainText(detail))
      .Null("hint")
      .Number("exit", exitStatus);
  return event;
}

}  // namespace picupload::cli
