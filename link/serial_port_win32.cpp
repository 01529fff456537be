#include <windows.h>

#include <string>
#include <utility>

#include "common/unique_handle.h"
#include "common/utf16.h"
#include "link/input_drain.h"
#include "link/local_serial_port.h"
#include "link/serial_port.h"

namespace picupload::link {

namespace {

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(std::string device, UniqueWin32Handle handle, const DCB& foundState,
                  const COMMTIMEOUTS& foundTimeouts)
      : device_(std::move(device)),
        handle_(std::move(handle)),
        foundState_(foundState),
        foundTimeouts_(foundTimeouts) {}
  ~Win32SerialPort() override {
    try {
      Close();
    } catch (const PortError&) {
    }
  }

  std::size_t DiscardInput() override {
    if (!handle_.Valid()) return 0;
    return DrainInput(
        [&]() -> std::size_t {
          DWORD errors = 0;
          COMSTAT status{};
          if (!ClearCommError(handle_.Get(), &errors, &status))
            Fail("Unable to discard what arrived on " + device_, GetLastError());
          return status.cbInQue;
        },
        [&](std::span<std::uint8_t> sink) -> std::size_t {
          // Never more than the driver holds, so this read returns at once.
          DWORD got = 0;
          if (!ReadFile(handle_.Get(), sink.data(), static_cast<DWORD>(sink.size()), &got, nullptr))
            Fail("Unable to discard what arrived on " + device_, GetLastError());
          return got;
        });
  }

  void Flush() override {
    if (handle_.Valid() && !FlushFileBuffers(handle_.Get()))
      Fail("Unable to flush " + device_, GetLastError());
  }

  void Write(std::span<const std::uint8_t> bytes) override {
    if (!handle_.Valid())
      Fail("Unable to write to " + device_ + ": the port is closed", ERROR_INVALID_HANDLE);
    DWORD written = 0;
    if (!WriteFile(handle_.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr))
      Fail("Unable to write to " + device_, GetLastError());
    if (written != bytes.size())
      throw PortError("Only " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
                          " bytes reached " + device_ + " within the write timeout",
                      std::error_code(static_cast<int>(ERROR_TIMEOUT), std::system_category()));
  }

  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (!handle_.Valid()) return 0;
    DWORD got = 0;
    // A timeout is a success with nothing read; a failure is the device itself (an adapter
    // unplugged), told at once rather than waited out as a silent chip.
    if (!ReadFile(handle_.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      Fail("Unable to read from " + device_, GetLastError());
    return got;
  }

  void SetLine(ResetLine line, bool asserted) override {
    if (line == ResetLine::kNone) return;
    const DWORD function =
        line == ResetLine::kDtr ? (asserted ? SETDTR : CLRDTR) : (asserted ? SETRTS : CLRRTS);
    if (!EscapeCommFunction(handle_.Get(), function))
      Fail(std::string("Unable to ") + (asserted ? "assert " : "release ") +
               (line == ResetLine::kDtr ? "DTR" : "RTS") + " on " + device_,
           GetLastError());
  }

  void Close() override {
    if (!handle_.Valid()) return;
    // Leave the port as it was found, for the next program that opens it.
    const bool restored = SetCommState(handle_.Get(), &foundState_) &&
                          SetCommTimeouts(handle_.Get(), &foundTimeouts_);
    const DWORD restoreError = restored ? 0 : GetLastError();
    const bool closed = handle_.Reset();
    const DWORD closeError = closed ? 0 : GetLastError();
    if (!restored) Fail("Unable to restore the settings of " + device_, restoreError);
    if (!closed) Fail("Unable to close " + device_, closeError);
  }

 private:
  [[noreturn]] static void Fail(const std::string& what, DWORD error) {
    const std::error_code code(static_cast<int>(error), std::system_category());
    throw PortError(what + ": " + code.message(), code);
  }

  std::string device_;
  UniqueWin32Handle handle_;
  DCB foundState_;
  COMMTIMEOUTS foundTimeouts_;
};

// What the upload needs of the line, read back after setting it: a driver may accept the call and
// keep other values.
bool LineSettingsTook(const DCB& wanted, const DCB& now) {
  return now.BaudRate == wanted.BaudRate && now.ByteSize == 8 && now.Parity == NOPARITY &&
         now.StopBits == ONESTOPBIT && !now.fOutxCtsFlow && !now.fOutxDsrFlow && !now.fOutX &&
         !now.fInX;
}

bool TimeoutsTook(const COMMTIMEOUTS& wanted, const COMMTIMEOUTS& now) {
  return now.ReadIntervalTimeout == wanted.ReadIntervalTimeout &&
         now.ReadTotalTimeoutMultiplier == wanted.ReadTotalTimeoutMultiplier &&
         now.ReadTotalTimeoutConstant == wanted.ReadTotalTimeoutConstant &&
         now.WriteTotalTimeoutMultiplier == wanted.WriteTotalTimeoutMultiplier &&
         now.WriteTotalTimeoutConstant == wanted.WriteTotalTimeoutConstant;
}

// ERROR_SUCCESS once the port has the line settings; the system's error when a call fails, and
// ERROR_INVALID_PARAMETER for settings the driver took and did not keep.
DWORD ApplyLineSettings(HANDLE handle, DCB wanted) {
  if (!SetCommState(handle, &wanted)) return GetLastError();
  DCB now{};
  now.DCBlength = sizeof now;
  if (!GetCommState(handle, &now)) return GetLastError();
  return LineSettingsTook(wanted, now) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// The same for the timeouts, on which every read and write of the upload relies.
DWORD ApplyTimeouts(HANDLE handle, COMMTIMEOUTS wanted) {
  if (!SetCommTimeouts(handle, &wanted)) return GetLastError();
  COMMTIMEOUTS now{};
  if (!GetCommTimeouts(handle, &now)) return GetLastError();
  return TimeoutsTook(wanted, now) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

[[noreturn]] void FailToOpen(const std::string& device, DWORD error) {
  throw PortOpenError(device, {static_cast<int>(error), std::system_category()});
}

}  // namespace

std::unique_ptr<SerialPort> OpenLocalSerialDevice(const std::string& device, bool bluetooth,
                                                  Clock& clock, int baud) {
  if (baud <= 0) FailToOpen(device, ERROR_INVALID_PARAMETER);
  UniqueWin32Handle handle(CreateFileW(Utf16(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle.Valid()) FailToOpen(device, GetLastError());
  // The port's current settings, put back when it closes; a device that has none is not a serial
  // port.
  DCB found{};
  found.DCBlength = sizeof found;
  if (!GetCommState(handle.Get(), &found)) FailToOpen(device, GetLastError());
  COMMTIMEOUTS foundTimeouts{};
  if (!GetCommTimeouts(handle.Get(), &foundTimeouts)) FailToOpen(device, GetLastError());
  // The port owns the handle from here on, so that a failure below puts back what was found and
  // closes it; the settings go through the handle it holds.
  const HANDLE line = handle.Get();
  auto port = std::make_unique<Win32SerialPort>(device, std::move(handle), found, foundTimeouts);

  DCB wanted = found;
  wanted.BaudRate = static_cast<DWORD>(baud);
  wanted.ByteSize = 8;
  wanted.Parity = NOPARITY;
  wanted.StopBits = ONESTOPBIT;
  // No handshake: the bootloader's line has none, and a port left waiting for CTS, DSR or XON
  // would hold frames back.
  wanted.fOutxCtsFlow = FALSE;
  wanted.fOutxDsrFlow = FALSE;
  wanted.fOutX = FALSE;
  wanted.fInX = FALSE;
  if (wanted.fRtsControl == RTS_CONTROL_HANDSHAKE) wanted.fRtsControl = RTS_CONTROL_ENABLE;
  if (wanted.fDtrControl == DTR_CONTROL_HANDSHAKE) wanted.fDtrControl = DTR_CONTROL_ENABLE;
  if (const DWORD error = ApplyLineSettings(line, wanted); error != ERROR_SUCCESS)
    FailToOpen(device, error);
  // Nothing waits on this event. It is set on purpose all the same: this is the open sequence the
  // tool has always used with every adapter it was tried on, and its result is not needed.
  SetCommMask(line, EV_RXCHAR);

  const LinkTimeouts timeouts = TimeoutsFor(bluetooth);
  COMMTIMEOUTS commTimeouts{};
  commTimeouts.ReadIntervalTimeout = 0;
  commTimeouts.ReadTotalTimeoutMultiplier = 0;
  commTimeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(timeouts.readConstant.count());
  commTimeouts.WriteTotalTimeoutMultiplier = 0;
  commTimeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(timeouts.writeConstant.count());
  if (const DWORD error = ApplyTimeouts(line, commTimeouts); error != ERROR_SUCCESS)
    FailToOpen(device, error);

  if (bluetooth) clock.Sleep(kBluetoothSettle);
  return port;
}

}  // namespace picupload::link
