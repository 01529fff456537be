#include "settings/ini_text.h"

#include <algorithm>
#include <optional>
#include <tuple>

namespace picupload::settings {

namespace {

// ---- Editing the file in place, line by line ----
//
// The lines are classified exactly as the INI component reads them, so the save changes the
// values it means to change and nothing else: comments, unknown lines, spacing, order and line
// ends of the rest of the file keep their bytes.

bool IsBlank(char ch) {
  return ch == ' ' || ch == '\t';
}

std::string Trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// ASCII only, as the INI component compares section and key names.
bool SameName(std::string_view a, std::string_view b) {
  const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

struct Line {
  std::string content;
  std::string end;  // "\r\n", "\n", "\r", or empty for a last line without one
};

// A "[" line without its "]" still moves the INI component off the section before it, into
// one whose name runs on into the next lines: none of ours.
enum class Kind { kOther, kOpenBracket, kSection, kBrokenSection, kEntry };

struct Parsed {
  Kind kind = Kind::kOther;
  std::string name;            // the section or the key
  std::size_t valueStart = 0;  // for an entry: where its value starts in the content
};

std::vector<Line> SplitLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t stop = text.find_first_of("\r\n", at);
    if (stop == std::string::npos) {
      lines.push_back({text.substr(at), ""});
      break;
    }
    const std::size_t width = text.compare(stop, 2, "\r\n") == 0 ? 2 : 1;
    lines.push_back({text.substr(at, stop - at), text.substr(stop, width)});
    at = stop + width;
  }
  return lines;
}

Parsed Classify(std::string_view content) {
  Parsed parsed;
  std::size_t at = 0;
  while (at < content.size() && IsBlank(content[at])) ++at;
  if (at == content.size() || content[at] == ';' || content[at] == '#') return parsed;
  if (content[at] == '[') {
    const std::size_t close = content.find(']', at);
    parsed.kind = close == std::string_view::npos ? Kind::kBrokenSection : Kind::kSection;
    if (close == std::string_view::npos) return parsed;
    parsed.name = Trimmed(content.substr(at + 1, close - at - 1));
    return parsed;
  }
  const std::size_t equals = content.find('=', at);
  if (equals == std::string_view::npos || equals == at) return parsed;  // read as nothing
  parsed.kind = Kind::kEntry;
  parsed.name = Trimmed(content.substr(at, equals - at));
  parsed.valueStart = equals + 1;
  while (parsed.valueStart < content.size() && IsBlank(content[parsed.valueStart]))
    ++parsed.valueStart;
  return parsed;
}

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// Every line as the INI component reads it. Its one reading across lines: after a "[" with
// only blanks behind it, the section name is looked for on the next line that is not blank.
std::vector<Parsed> ClassifyAll(const std::vector<Line>& lines) {
  std::vector<Parsed> kinds(lines.size());
  bool nameOnNextLine = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view content = lines[i].content;
    // The INI component skips a UTF-8 signature at the start of the file.
    const std::size_t signature = i == 0 && content.starts_with(kUtf8Bom) ? 3 : 0;
    content.remove_prefix(signature);
    if (nameOnNextLine) {
      std::size_t at = 0;
      while (at < content.size() && IsBlank(content[at])) ++at;
      if (at == content.size()) continue;
      nameOnNextLine = false;
      const std::size_t close = content.find(']', at);
      kinds[i].kind = close == std::string_view::npos ? Kind::kBrokenSection : Kind::kSection;
      if (close != std::string_view::npos) kinds[i].name = Trimmed(content.substr(at, close - at));
      continue;
    }
    kinds[i] = Classify(content);
    kinds[i].valueStart += signature;
    if (kinds[i].kind == Kind::kBrokenSection && Trimmed(content) == "[") {
      kinds[i].kind = Kind::kOpenBracket;  // the section changes where its name is found
      nameOnNextLine = true;
    }
  }
  return kinds;
}

using Key = IniKey;

// The file's own line end, LF for a file that has none yet. A lone CR only for a file of lone
// CRs: written before an LF of the file, it would join it into one CR LF line end.
std::string LineEndOf(const std::vector<Line>& lines) {
  for (const Line& line : lines)
    if (line.end == "\n" || line.end == "\r\n") return line.end;
  for (const Line& line : lines)
    if (!line.end.empty()) return line.end;
  return "\n";
}

std::string Edit(const std::string& text, const std::vector<Key>& keys) {
  std::vector<Line> lines = SplitLines(text);
  const std::string eol = LineEndOf(lines);
  // False when the line was left out.
  const auto insert = [&](std::size_t at, std::string content) {
    if (at > 0 && lines[at - 1].end.empty()) lines[at - 1].end = eol;
    // An empty line's LF after a lone CR would read as one CR LF: the separator is left out.
    if (content.empty() && at > 0 && lines[at - 1].end == "\r" && eol == "\n") return false;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(content), eol});
    return true;
  };

  for (const Key& key : keys) {
    bool written = false;
    // A missing key goes after the last entry of the section's first occurrence.
    std::optional<std::size_t> insertAt;
    bool inFirstRun = false;
    std::optional<std::string> section = "";  // before any header: the nameless section
    const std::vector<Parsed> kinds = ClassifyAll(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Parsed& parsed = kinds[i];
      if (parsed.kind == Kind::kSection || parsed.kind == Kind::kBrokenSection) {
        if (parsed.kind == Kind::kSection)
          section = parsed.name;
        else
          section.reset();
        inFirstRun = !insertAt && section && SameName(*section, key.section);
        if (inFirstRun) insertAt = i + 1;
        continue;
      }
      if (parsed.kind != Kind::kEntry || !section || !SameName(*section, key.section)) continue;
      if (inFirstRun) insertAt = i + 1;
      if (!SameName(parsed.name, key.key)) continue;
      // Every occurrence: whichever one a reader takes, it finds the new value.
      lines[i].content = lines[i].content.substr(0, parsed.valueStart) + key.value;
      written = true;
    }
    if (written) continue;
    const std::string entry = key.key + "=" + key.value;
    if (insertAt) {
      insert(*insertAt, entry);
      continue;
    }
    // A new section goes at the end, but before a "[" still waiting for its name there, which
    // would take the new section's header as that name.
    std::size_t at = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (kinds[i].kind == Kind::kOpenBracket) at = i;
      if (!Trimmed(lines[i].content).empty()) break;
    }
    if (at > 0 && !Trimmed(lines[at - 1].content).empty() && insert(at, "")) ++at;
    insert(at++, "[" + std::string(key.section) + "]");
    insert(at, entry);
  }

  std::string out;
  out.reserve(text.size() + 64);
  for (const Line& line : lines) out += line.content + line.end;
  return out;
}

using EntryList = std::vector<std::tuple<std::string, std::string, std::string>>;

// Every value the INI component reads, but those of `keys`, with lower-case names, sorted.
EntryList OtherEntries(const CSimpleIniA& ini, const std::vector<Key>& keys) {
  const auto lower = [](std::string text) {
    for (char& ch : text)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return text;
  };
  EntryList entries;
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& section : sections) {
    CSimpleIniA::TNamesDepend names;
    ini.GetAllKeys(section.pItem, names);
    for (const auto& name : names) {
      const bool ours = std::any_of(keys.begin(), keys.end(), [&](const Key& key) {
        return SameName(section.pItem, key.section) && SameName(name.pItem, key.key);
      });
      if (ours) continue;
      CSimpleIniA::TNamesDepend values;
      ini.GetAllValues(section.pItem, name.pItem, values);
      for (const auto& value : values)
        entries.emplace_back(lower(section.pItem), lower(name.pItem), value.pItem);
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Whether `after` reads as `before` with `keys` set: the edit changed what it meant to only.
bool ChangesOnly(const std::string& before, const std::string& after,
                 const std::vector<Key>& keys) {
  Ini old, edited;
  if (old.ini.LoadData(before) < 0 || edited.ini.LoadData(after) < 0) return false;
  for (const Key& key : keys) {
    const char* value = edited.ini.GetValue(key.section, key.key.c_str());
    if (value == nullptr || key.value != value) return false;
  }
  return OtherEntries(old.ini, keys) == OtherEntries(edited.ini, keys);
}

// A value the file can hold and give back unchanged: one line, no edge blanks.
bool Storable(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos &&
         Trimmed(value) == value;
}

}  // namespace

bool SameIniName(std::string_view a, std::string_view b) {
  return SameName(a, b);
}

std::string EditIniText(const std::string& text, const std::vector<IniKey>& keys) {
  return Edit(text, keys);
}

bool EditChangesOnly(const std::string& before, const std::string& after,
                     const std::vector<IniKey>& keys) {
  return ChangesOnly(before, after, keys);
}

bool IsStorableValue(const std::string& value) {
  return Storable(value);
}

}  // namespace picupload::settings
