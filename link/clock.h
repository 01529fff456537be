#pragma once
// Sleeping and telling the time go through this seam so that tests can run the upload's waits
// in virtual time.
#include <chrono>

namespace picupload::link {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // A steady time since an arbitrary start, for bounding waits; never goes back.
  virtual std::chrono::milliseconds Now() = 0;
};

class SystemClock final : public Clock {
 public:
  void Sleep(std::chrono::milliseconds duration) override;
  std::chrono::milliseconds Now() override;
};

}  // namespace picupload::link
