/*
 * Parses single lines of compact JSON into maps of flat values, for tests that read back the
 * program's --json output. Reader walks one line with a single cursor, Object driving String and
 * Value, and every error goes through Fail, which throws with the cursor position and the whole
 * line. No whitespace is skipped outside strings, so only output without spaces between tokens
 * parses. ParseJsonLines splits text at each newline and parses each piece.
 */
#include "tests/cli/json_line.h"

#include <stdexcept>

namespace picupload::support {

JsonValue JsonText(const std::string& text) {
  return {JsonValue::Kind::kString, text};
}
JsonValue JsonNumber(long long number) {
  return {JsonValue::Kind::kNumber, std::to_string(number)};
}
JsonValue JsonFlag(bool flag) {
  return {JsonValue::Kind::kBool, flag ? "true" : "false"};
}
JsonValue JsonNull() {
  return {JsonValue::Kind::kNull, ""};
}

// gtest finds PrintTo by argument lookup to show a JsonValue in a failed assertion; strings appear
// between quotes without being escaped again.
void PrintTo(const JsonValue& value, std::ostream* out) {
  if (value.kind == JsonValue::Kind::kString) {
    *out << '"' << value.text << '"';
  } else if (value.kind == JsonValue::Kind::kNull) {
    *out << "null";
  } else {
    *out << value.text;
  }
}

namespace {

class Reader {
 public:
  explicit Reader(const std::string& line) : line_(line) {}

  JsonObject Object() {
    JsonObject object;
    Expect('{');
    if (Peek() == '}') {
      ++at_;
    } else {
      for (;;) {
        const std::string key = String();
        Expect(':');
        // emplace reports false for a key already present, so a repeated key fails rather than
        // keeping either value.
        if (!object.emplace(key, Value()).second) Fail("repeated key " + key);
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect('}');
        break;
      }
    }
    // Anything after the closing brace, even one trailing space, fails.
    if (at_ != line_.size()) Fail("text after the object");
    return object;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const {
    throw std::runtime_error("not a flat JSON object (" + why + " at " + std::to_string(at_) +
                             "): " + line_);
  }
  // Returning '\0' past the end makes Expect and the escape switch fail there instead of reading
  // out of range.
  char Peek() const { return at_ < line_.size() ? line_[at_] : '\0'; }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected ") + c);
    ++at_;
  }
  bool Take(const std::string& word) {
    if (line_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }

  // Nested objects and arrays fail with "expected a value". A number is kept as written: any run
  // of sign, dot, exponent and digit characters, unchecked, so "1e" passes as a number.
  JsonValue Value() {
    if (Peek() == '"') return JsonText(String());
    if (Take("true")) return JsonFlag(true);
    if (Take("false")) return JsonFlag(false);
    if (Take("null")) return JsonNull();
    const std::size_t start = at_;
    while (at_ < line_.size() &&
           std::string("-+.eE0123456789").find(line_[at_]) != std::string::npos)
      ++at_;
    if (start == at_) Fail("expected a value");
    return {JsonValue::Kind::kNumber, line_.substr(start, at_ - start)};
  }

  unsigned Hex4() {
    if (at_ + 4 > line_.size()) Fail("short \\u escape");
    const std::string digits = line_.substr(at_, 4);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      Fail("bad \\u escape");
    at_ += 4;
    return static_cast<unsigned>(std::stoul(digits, nullptr, 16));
  }

  // Encodes a code point of at most 16 bits, as Hex4 yields, in one to three bytes: 0xE9 gives
  // 0xC3 (0xC0 with 0xE9 >> 6 = 3) then 0xA9 (0x80 with 0xE9 & 0x3F = 0x29).
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string String() {
    Expect('"');
    std::string text;
    for (;;) {
      if (at_ >= line_.size()) Fail("unterminated string");
      const char c = line_[at_++];
      if (c == '"') return text;
      if (static_cast<unsigned char>(c) < 0x20) Fail("raw control character");
      if (c != '\\') {
        text += c;
        continue;
      }
      // A backslash as the line's last character reads Peek's '\0' and fails as a bad escape.
      const char escaped = Peek();
      ++at_;
      switch (escaped) {
        case '"':
          text += '"';
          break;
        case '\\':
          text += '\\';
          break;
        case '/':
          text += '/';
          break;
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'u':
          AppendUtf8(text, Hex4());
          break;
        default:
          Fail("bad escape");
      }
    }
  }

  // Only a reference: the Reader must not outlive the line it reads.
  const std::string& line_;
  std::size_t at_ = 0;
};

}  // namespace

JsonObject ParseJsonObject(const std::string& line) {
  return Reader(line).Object();
}

std::vector<JsonObject> ParseJsonLines(const std::string& text) {
  std::vector<JsonObject> objects;
  std::size_t start = 0;
  while (start < text.size()) {
    // Empty text gives no objects; an empty line between newlines fails as a missing '{'.
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      throw std::runtime_error("last line has no line end: " + text.substr(start));
    objects.push_back(ParseJsonObject(text.substr(start, end - start)));
    start = end + 1;
  }
  return objects;
}

}  // namespace picupload::support
