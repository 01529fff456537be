/*
 * Runs one upload through the programming worker on a real serial device, with a RecordingHost as
 * its front end, and measures wall time and this process's CPU time over the same span. RunToEnd
 * blocks until the worker reports its end or the 60 s limit passes.
 */
#include "tests/support/device_upload.h"

#include <sys/resource.h>

#include <chrono>

#include "link/programming_worker.h"
#include "tests/support/recording_host.h"

namespace picupload::support {

namespace {
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are summed apart, so 1 s 700000 µs user plus 0 s 500000 µs system
  // gives 1 + 1.2 = 2.2 s.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
}  // namespace

DeviceUpload UploadToDevice(const std::string& device, const image::CodeTable& table,
                            const std::filesystem::path& logPath,
                            const link::UploadOptions& options) {
  RecordingHost host;
  link::SystemClock clock;
  auto worker = link::ProgrammingWorker::Create(
      options, table,
      {host, clock,
       [&](int, bool bluetooth) { return link::OpenSerialDevice(device, bluetooth, clock); },
       logPath});
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  // Past the longest upload the worker can make (100 unanswered polls take about 30 s).
  host.RunToEnd(*worker, std::chrono::seconds(60));
  return {host.box, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          CpuSeconds() - cpuBefore};
}

}  // namespace picupload::support
