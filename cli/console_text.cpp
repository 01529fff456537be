#include "cli/console_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstdint>

namespace picupload::cli {

namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

// Length of the well-formed UTF-8 sequence at the start of `text` (shortest form, no
// surrogates, at most U+10FFFF), with its code point; 0 when there is none.
std::size_t Utf8Sequence(std::string_view text, char32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  // The lead byte keeps 7 - length bits of the code point.
  char32_t value = lead & (0x7Fu >> length);
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F)
        AppendEscaped(out, byte);
      else
        out += static_cast<char>(byte);
      text.remove_prefix(1);
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t length = Utf8Sequence(text, codePoint);
    if (length == 0) {
      AppendEscaped(out, byte);
      text.remove_prefix(1);
      continue;
    }
    // U+0080 to U+009F: terminals may take these as C1 controls (U+009B is CSI).
    const bool c1 = codePoint <= 0x9F;
    for (std::size_t i = 0; i < length; ++i) {
      if (c1)
        AppendEscaped(out, static_cast<unsigned char>(text[i]));
      else
        out += text[i];
    }
    text.remove_prefix(length);
  }
  return out;
}

bool IsExplicitYes(std::string_view answer) {
  const std::string_view word = TrimBlanks(answer);
  auto is = [&](std::string_view expected) {
    if (word.size() != expected.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char ch = word[i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != expected[i]) return false;
    }
    return true;
  };
  return is("y") || is("yes");
}

PortTrouble PortTroubleOf(std::error_code code) {
#ifdef _WIN32
  if (code.category() == std::system_category()) {
    switch (code.value()) {
      case ERROR_ACCESS_DENIED:  // what Windows says of a COM port another program holds
      case ERROR_SHARING_VIOLATION:
        return PortTrouble::kBusy;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return PortTrouble::kMissing;
      case ERROR_INVALID_FUNCTION:
      case ERROR_INVALID_PARAMETER:
      case ERROR_NOT_SUPPORTED:
        return PortTrouble::kNotSerial;
      default:
        return PortTrouble::kNone;
    }
  }
#endif
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
    return PortTrouble::kPermission;
  if (code == std::errc::device_or_resource_busy) return PortTrouble::kBusy;
  if (code == std::errc::no_such_file_or_directory || code == std::errc::no_such_device ||
      code == std::errc::no_such_device_or_address)
    return PortTrouble::kMissing;
  if (code == std::errc::inappropriate_io_control_operation) return PortTrouble::kNotSerial;
  return PortTrouble::kNone;
}

std::string PortHint(std::error_code code, const std::string& device) {
  const std::string name = EscapeControls(device);
  switch (PortTroubleOf(code)) {
    case PortTrouble::kPermission:
      return "hint: permission denied on " + name + "; join the group that owns it (see ls -l " +
             name + ", often dialout: sudo usermod -aG dialout $USER) and log in again";
    case PortTrouble::kBusy:
      return "hint: " + name +
             " is in use by another program (a terminal program, or ModemManager probing it)";
    case PortTrouble::kMissing:
      return "hint: no such device " + name +
             "; check the adapter is plugged in, or map the port under [Devices] in "
             "picupload.ini (COM3=/dev/ttyUSB0)";
    case PortTrouble::kNotSerial:
      return "hint: " + name + " is not a serial port";
    case PortTrouble::kNone:
      break;
  }
  return "";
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
