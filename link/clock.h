#pragma once
// Sleeping goes through this seam so that tests can run the upload's waits in virtual time.
#include <chrono>

namespace picupload::link {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
 public:
  void Sleep(std::chrono::milliseconds duration) override;
};

}  // namespace picupload::link
