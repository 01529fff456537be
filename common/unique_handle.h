#pragma once
// Move-only owners of the system's handles: a POSIX file descriptor, a Win32 HANDLE or a registry
// key, closed when the owner goes. Destructors never throw; Reset reports whether the close
// succeeded.
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include "common/system_calls.h"
#endif

namespace picupload {

template <typename Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;
  UniqueHandle() = default;
  explicit UniqueHandle(Value value) noexcept : value_(value) {}
  UniqueHandle(UniqueHandle&& other) noexcept
      : value_(std::exchange(other.value_, Traits::Invalid())) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.value_, Traits::Invalid()));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  Value Get() const noexcept { return value_; }
  bool Valid() const noexcept { return value_ != Traits::Invalid(); }
  // Closes now (and takes `value` instead); false when the close reported an error.
  bool Reset(Value value = Traits::Invalid()) noexcept {
    bool ok = true;
    if (Valid()) ok = Traits::Close(value_);
    value_ = value;
    return ok;
  }

 private:
  Value value_ = Traits::Invalid();
};

#ifdef _WIN32
struct Win32HandleTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool Close(Value handle) noexcept { return CloseHandle(handle) != 0; }
};
using UniqueWin32Handle = UniqueHandle<Win32HandleTraits>;

// An opened registry key. RegCloseKey returns the error rather than setting the thread's last
// error, so it is set here: a failed Reset reads it with GetLastError like the other owners.
struct RegistryKeyTraits {
  using Value = HKEY;
  static Value Invalid() noexcept { return nullptr; }
  static bool Close(Value key) noexcept {
    const LSTATUS status = RegCloseKey(key);
    if (status != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(status));
    return status == ERROR_SUCCESS;
  }
};
using UniqueRegistryKey = UniqueHandle<RegistryKeyTraits>;
#else
struct FdTraits {
  using Value = int;
  static constexpr Value Invalid() noexcept { return -1; }
  static bool Close(Value fd) noexcept { return Sys().close(fd) == 0; }
};
using UniqueFd = UniqueHandle<FdTraits>;
#endif

}  // namespace picupload
