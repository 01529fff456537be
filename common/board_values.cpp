/*
 * Turns the text of a board option into its value, and a value back into words. Reset lines are
 * looked up by name in one table. Counts are read by ReadDigits for the command line or by
 * ReadSettingsInteger for the settings file, then held to their CountBounds. ResetStrategy and
 * RunPulse build their messages from the line's signal name. Both sources go through ReadCount and
 * ReadResetLine, so they differ only in spelling, never in bounds.
 */
#include "common/board_values.h"

#include <climits>
#include <cstdint>

namespace picupload {

namespace {

// One table row: the line, its lower-case name as --reset and Reset= write it, and its signal name
// for messages, which is empty for no line.
struct NamedLine {
  ResetLine line;
  std::string_view name;
  std::string_view signal;
};

// Every reset line the board may use: a new one is one more entry (and its SetLine on each port).
constexpr NamedLine kResetLines[] = {
    {ResetLine::kDtr, "dtr", "DTR"},
    {ResetLine::kRts, "rts", "RTS"},
    {ResetLine::kNone, "none", ""},
};

const NamedLine& Named(ResetLine line) {
  for (const NamedLine& named : kResetLines)
    if (named.line == line) return named;
  // A line missing from the table falls back to the third entry, the one for no line.
  return kResetLines[2];
}

char Lower(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// The command line matches names exactly, so "DTR" is refused there; the settings file compares
// them ignoring ASCII case, so "Dtr" gives the DTR line.
bool SameName(std::string_view text, std::string_view name, ValueSpelling spelling) {
  if (spelling == ValueSpelling::kCommandLine) return text == name;
  if (text.size() != name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (Lower(text[i]) != Lower(name[i])) return false;
  return true;
}

std::optional<int> ReadDigits(std::string_view text, int high) {
  // More digits than the highest count is no count ("00000008"), and std::stoi would take
  // " 3" and "+3": each character is a digit or the value is refused.
  if (text.empty() || text.size() > std::to_string(high).size()) return std::nullopt;
  // This cannot overflow: the length check keeps the digits within those of high, at most three
  // for 127. So "128" is read here and then refused by ReadCount's bounds.
  int value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  return value;
}

}  // namespace

std::string ResetStrategy::Description() const {
  if (!Pulses()) return "no reset line";
  return "the " + std::string(ResetLineSignal(line)) + " line" + (inverted ? ", inverted" : "");
}

std::string RunPulse::Text() const {
  if (!Pulsed())
    return "No reset pulse after the upload: " + failure +
           "; switch the board off and on to start the new program";
  // An inverted strategy's description ends in ", inverted", and this comma closes that clause:
  // "pulsed the RTS line, inverted, for 50 ms ...".
  return "pulsed " + strategy.Description() + (strategy.inverted ? "," : "") + " for " +
         std::to_string(ResetStrategy::kPulse.count()) +
         " ms to reset the board and start the new program";
}

std::string_view ResetLineName(ResetLine line) {
  return Named(line).name;
}

std::string_view ResetLineSignal(ResetLine line) {
  return Named(line).signal;
}

std::optional<int> ReadSettingsInteger(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int base = 10;
  // The prefix comes after the sign: "-0x10" reads as -16, and "$FF" as 255.
  if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
    base = 16;
    at += 2;
  } else if (text.substr(at, 1) == "$") {
    base = 16;
    at += 1;
  }
  // Empty text, or a sign or prefix with nothing after it, is no number.
  if (at >= text.size()) return std::nullopt;
  long long value = 0;
  for (; at < text.size(); ++at) {
    const char ch = text[at];
    int digit;
    if (ch >= '0' && ch <= '9')
      digit = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f')
      digit = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F')
      digit = ch - 'A' + 10;
    else
      return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so the value is refused before it grows past 32 bits.
    if (value > 0xFFFFFFFFLL) return std::nullopt;
  }
  if (base == 16) {
    // Hexadecimal covers the 32 bits, as for any integer setting: $FFFFFFFF is -1.
    const auto bits = static_cast<std::uint32_t>(value);
    const int result = static_cast<int>(bits);
    return negative ? -result : result;
  }
  // Decimal values are held to int's range: "2147483648" is refused, while "-2147483648" is read.
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<int> ReadCount(std::string_view text, const CountBounds& bounds,
                             ValueSpelling spelling) {
  const std::optional<int> number = spelling == ValueSpelling::kCommandLine
                                        ? ReadDigits(text, bounds.high)
                                        : ReadSettingsInteger(text);
  // The low bound refuses too: "5" frame words is below 8 and gives nothing.
  if (!number || *number < bounds.low || *number > bounds.high) return std::nullopt;
  return number;
}

std::optional<ResetLine> ReadResetLine(std::string_view text, ValueSpelling spelling) {
  for (const NamedLine& named : kResetLines)
    if (SameName(text, named.name, spelling)) return named.line;
  return std::nullopt;
}

std::string ValueRefusedText(std::string_view who, std::string_view takes, std::string_view value) {
  return std::string(who) + " takes " + std::string(takes) + ", not '" + std::string(value) + "'";
}

}  // namespace picupload
