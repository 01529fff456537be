#include "cli/json_events.h"

#include <charconv>
#include <cstdio>

#include "image/file_access.h"
#include "image/hex_text.h"
#include "link/upload_frames.h"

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

std::vector<std::uint16_t> FrameAddresses(const image::CodeTable& table, bool protectBootloader,
                                          std::size_t mergedFrameWords) {
  std::vector<std::uint16_t> addresses;
  link::WorkBuffer buffer{};
  link::ForEachCodeFrame(table, protectBootloader, mergedFrameWords, buffer,
                         [&](const link::CodeFrame& frame, std::span<const std::uint8_t>) {
                           addresses.push_back(frame.address);
                         });
  return addresses;
}

JsonEventHost::JsonEventHost(JsonEventWriter& writer, std::string device,
                             std::vector<std::uint16_t> frameAddresses, int board)
    : writer_(writer),
      device_(std::move(device)),
      frameAddresses_(std::move(frameAddresses)),
      board_(board) {}

JsonEvent JsonEventHost::Event(std::string_view name) const {
  JsonEvent event(name);
  if (!device_.empty()) event.Text("device", device_);
  if (board_ != 0) event.Number("board", board_);
  return event;
}

void JsonEventHost::RunOnUiAndWait(const std::function<void()>& task) {
  std::lock_guard lock(uiMutex_);
  task();
}

namespace {
// The whole of [begin, end) as a number.
std::optional<int> WholeNumber(const char* begin, const char* end) {
  int value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}
}  // namespace

void JsonEventHost::SetCaption(const std::string& text) {
  // The worker's "attempts/limit", or "attempts" alone when the polls have no limit.
  const std::size_t slash = text.find('/');
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* attemptEnd = slash == std::string::npos ? end : begin + slash;
  const std::optional<int> attempt = WholeNumber(begin, attemptEnd);
  const std::optional<int> limit =
      slash == std::string::npos ? std::nullopt : WholeNumber(attemptEnd + 1, end);
  if (!attempt || (slash != std::string::npos && !limit)) {
    Write(Event("attempt").Text("text", text));
    return;
  }
  JsonEvent event = Event("attempt");
  event.Number("attempt", *attempt);
  if (limit) {
    event.Number("limit", *limit);
  } else {
    event.Null("limit");
  }
  Write(event);
}

void JsonEventHost::PostStatus(const std::string& text) {
  if (text == link::kDetectedText) {
    remaining_.Start();
    Write(Event("detected"));
  } else {
    Write(Event("status").Text("text", text));
  }
}

void JsonEventHost::PostProgress(int percent) {
  ++framesDone_;
  JsonEvent event = Event("progress");
  event.Number("frame", static_cast<long long>(framesDone_))
      .Number("frames", static_cast<long long>(frameAddresses_.size()))
      .Number("percent", percent);
  if (framesDone_ <= frameAddresses_.size())
    event.Text("address", "0x" + image::Hex4(frameAddresses_[framesDone_ - 1]));
  // After the last frame nothing is left to wait for; a script reads 0, not a missing key.
  const std::optional<double> left = framesDone_ >= frameAddresses_.size()
                                         ? std::optional<double>(0.0)
                                         : remaining_.After(framesDone_, frameAddresses_.size());
  if (left) event.Seconds("eta_s", *left);
  Write(event);
}

void JsonEventHost::PostNote(const std::string& text) {
  Write(Event("note").Text("text", text));
}

void JsonEventHost::WriteEnd(const UploadEnd& end) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  JsonEvent event = Event("end");
  event.Flag("ok", end.ok)
      .Text("message", end.message)
      .TextOrNull("detail", end.detail)
      .TextOrNull("hint", end.hint)
      .Number("exit", end.exitStatus)
      .Text("log", PathText(end.log))
      .Seconds("seconds", seconds);
  Write(event);
}

}  // namespace picupload::cli
