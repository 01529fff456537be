#include "cli/port_wait.h"

#include <algorithm>
#include <system_error>

#include "cli/console_text.h"
#include "link/port_doctor.h"
#include "link/programming_worker.h"

namespace picupload::cli {

std::unique_ptr<link::SerialPort> OpenWhenReady(const std::string& device, const DeviceOpen& open,
                                                const PortPatience& patience, link::Clock& clock,
                                                const std::function<void(const std::string&)>& say,
                                                const std::function<bool()>& canceled) {
  using std::chrono::milliseconds;
  milliseconds waited{0};
  // When the device first refused access, as time waited; negative until it has.
  milliseconds refusedSince{-1};
  bool saidMissing = false, saidPermissions = false;
  for (;;) {
    try {
      return open();
    } catch (const link::PortOpenError& e) {
      const link::PortTrouble trouble = link::PortTroubleOf(e.Code());
      milliseconds limit{0};
      // A server on another machine that does not listen yet (its machine still starting, or
      // ser2net not yet started) is waited for as a device not yet plugged in.
      const bool notListening = e.Code() == std::errc::connection_refused;
      if (trouble == link::PortTrouble::kMissing || notListening) {
        limit = patience.forDevice;
        if (!saidMissing && waited < limit) {
          say("waiting up to " + std::to_string((limit.count() + 999) / 1000) + " s for " +
              EscapeControls(device) + (notListening ? " to accept a connection" : " to appear"));
          saidMissing = true;
        }
      } else if (trouble == link::PortTrouble::kPermission) {
        if (refusedSince < milliseconds{0}) refusedSince = waited;
        limit = std::min(patience.forDevice, refusedSince + patience.forPermissions);
        if (!saidPermissions && waited < limit) {
          say("waiting for the permissions of " + EscapeControls(device) + " to settle");
          saidPermissions = true;
        }
      }
      if (waited >= limit) throw;
    }
    if (canceled()) throw link::UploadCanceled();
    clock.Sleep(patience.retryEvery);
    waited += patience.retryEvery;
  }
}

}  // namespace picupload::cli
