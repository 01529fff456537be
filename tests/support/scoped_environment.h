#pragma once
// An environment variable set for one test and restored after it, so that a test of an
// installed copy never reaches the real user's folders.
#include <cstdlib>
#include <optional>
#include <string>

namespace picupload::support {

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    Set(name, value.c_str());
  }
  ~ScopedEnvironment() { Set(name_, previous_ ? previous_->c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // nullptr: removed.
  static void Set(const char* name, const char* value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
#endif
  }

  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace picupload::support
