#pragma once
// The settings file's INI text edited in place: the keys the program writes are set, and every
// other byte of the file (comments, unknown lines, spacing, order, line ends) stays as it was.
// Reading goes through the INI component (SimpleIni); the editor classifies lines by the same
// rules, and every edit is checked by reading it back with that component.
#include <SimpleIni.h>

#include <string>
#include <string_view>
#include <vector>

namespace picupload::settings {

// Multi-key, so a repeated key is kept and its first value read, as the Windows profile
// functions read it.
struct Ini {
  CSimpleIniA ini{false, true, false};
};

struct IniKey {
  const char* section;
  std::string key;
  std::string value;
};

// Section and key names compare as the INI component compares them: ASCII letters in any case.
bool SameIniName(std::string_view a, std::string_view b);

// `text` with each of `keys` set: every occurrence of a key takes the value, a missing key goes
// after the last entry of its section's first occurrence, a missing section at the end. New lines
// take the file's line end (LF for a file that has none).
std::string EditIniText(const std::string& text, const std::vector<IniKey>& keys);

// Whether `after` reads as `before` with `keys` set: the edit changed what it meant to only.
bool EditChangesOnly(const std::string& before, const std::string& after,
                     const std::vector<IniKey>& keys);

// A value the file can hold and give back unchanged: one line, no edge blanks.
bool IsStorableValue(const std::string& value);

}  // namespace picupload::settings
