/*
 * Returns the running program's path, asking Windows with a buffer that doubles until the name
 * fits, or reading /proc/self/exe elsewhere.
 */
#include "link/executable_path.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace picupload::link {

std::filesystem::path ExecutablePath() {
#ifdef _WIN32
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A truncated name fills the whole buffer.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored);
#endif
}

}  // namespace picupload::link
