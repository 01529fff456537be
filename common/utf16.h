#pragma once
// UTF-8 inside the program, UTF-16 at the Win32 API (Windows only).
#include <string>

namespace picupload {

std::wstring Utf16(const std::string& text);
std::string Utf8(const std::wstring& text);

}  // namespace picupload
