#pragma once
// Names made harmless for a terminal or a log: a crafted file or device name shown to the user
// must not move the cursor, clear the screen or retitle the terminal.
#include <string>
#include <string_view>

namespace picupload {

// `text` with every control character written as \xNN, byte by byte: C0 controls, DEL, C1
// controls (encoded in UTF-8 or as a lone byte) and any byte that is not part of valid UTF-8.
// Printable text, UTF-8 included, is unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace picupload
