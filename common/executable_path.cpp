/*
 * Finds the running program's own file. On Windows it asks GetModuleFileNameW, growing the buffer;
 * on POSIX it reads the /proc/self/exe link. Any failure is thrown as an Error naming the call and
 * giving the system's message.
 */
#include "common/executable_path.h"

#include <string>
#include <system_error>

#include "common/error.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace picupload {

namespace {
[[noreturn]] void FailToLocate(const std::string& source, std::error_code code) {
  throw Error("Unable to find the program's own path (" + source + "): " + code.message(), code);
}
}  // namespace

std::filesystem::path ExecutablePath() {
#ifdef _WIN32
  // The longest path Windows can name, in UTF-16 units.
  constexpr std::size_t kLongestPath = 32768;
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) FailToLocate("GetModuleFileNameW", LastSystemError());
    // A result shorter than the buffer is the whole path, without its terminator.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    // A full buffer holds a cut path.
    if (buffer.size() >= kLongestPath)
      FailToLocate(
          "GetModuleFileNameW",
          std::error_code(static_cast<int>(ERROR_INSUFFICIENT_BUFFER), std::system_category()));
    // Doubling from MAX_PATH (260) reaches 33280 after seven steps, which is past the limit, so
    // the loop always ends.
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code code;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) FailToLocate("/proc/self/exe", code);
  return path;
#endif
}

}  // namespace picupload
