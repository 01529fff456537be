/*
 * Formats picupload-cli's own text: the yes test for its question, both wordings of a hint, and
 * the failure lines. Only the outcome and the detail pass through EscapeControls; the hint is
 * appended as given.
 */
#include "cli/console_text.h"

#include "common/escape.h"

namespace picupload::cli {

namespace {

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Trims both ends; an answer made only of blanks becomes empty and so matches neither word.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool IsExplicitYes(std::string_view answer) {
  const std::string_view word = TrimBlanks(answer);
  auto is = [&](std::string_view expected) {
    if (word.size() != expected.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char ch = word[i];
      // Only ASCII letters are folded, so "YES" and " Yes\t" pass, while "yess" and "ye" fail on
      // length.
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != expected[i]) return false;
    }
    return true;
  };
  return is("y") || is("yes");
}

Hint PlainHint(const std::string& plain) {
  if (plain.empty()) return {};
  // An empty plain text gives an empty Hint, which empty() reports as such.
  return {plain, "hint: " + plain};
}

Hint PersonHint(const std::string& forPerson) {
  std::string_view text = forPerson;
  constexpr std::string_view kPrefix = "hint: ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  std::string plain;
  bool lineStart = true;
  for (const char ch : text) {
    // Drops spaces only at the start of each line (after the prefix and after every newline), so
    // indented continuation lines come back flush; e.g. "hint: a\n  b" gives the plain text
    // "a\nb".
    if (lineStart && ch == ' ') continue;
    plain += ch;
    lineStart = ch == '\n';
  }
  return {plain, forPerson};
}

std::string FailureText(const std::string& outcome, const std::string& detail,
                        const std::string& hint) {
  // The outcome and the detail may carry a name the user chose (the device, the log); printable
  // text stays exactly as the worker gave it.
  std::string text = EscapeControls(outcome) + "\n";
  if (!detail.empty()) text += EscapeControls(detail) + "\n";
  if (!hint.empty()) text += hint + "\n";
  return text;
}

}  // namespace picupload::cli
