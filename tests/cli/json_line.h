#pragma once
// Reads back what picupload-cli --json prints: flat JSON objects, one a line, whose values are
// strings, numbers, true, false or null. Independent of the program's own JSON writer.
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace picupload::support {

struct JsonValue {
  enum class Kind { kString, kNumber, kBool, kNull };
  Kind kind = Kind::kNull;
  std::string text;  // the decoded string, or the number, true or false as written
  bool operator==(const JsonValue&) const = default;
};
JsonValue JsonText(const std::string& text);
JsonValue JsonNumber(long long number);
JsonValue JsonFlag(bool flag);
JsonValue JsonNull();
void PrintTo(const JsonValue& value, std::ostream* out);

using JsonObject = std::map<std::string, JsonValue>;

// One object. Throws std::runtime_error, saying where, on anything else: a nested value, a
// missing quote, a raw control character in a string, text after the object, a repeated key.
JsonObject ParseJsonObject(const std::string& line);

// Every line of `text` as an object; each line must end with "\n".
std::vector<JsonObject> ParseJsonLines(const std::string& text);

}  // namespace picupload::support
