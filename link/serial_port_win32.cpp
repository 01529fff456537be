#include <windows.h>

#include <string>

#include "common/utf16.h"
#include "link/serial_port.h"

namespace picupload::link {

namespace {

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(std::string device, HANDLE handle, const DCB& foundState,
                  const COMMTIMEOUTS& foundTimeouts)
      : device_(std::move(device)),
        handle_(handle),
        foundState_(foundState),
        foundTimeouts_(foundTimeouts) {}
  ~Win32SerialPort() override {
    try {
      Close();
    } catch (const PortError&) {
    }
  }

  void DiscardInput() override {
    if (handle_ != INVALID_HANDLE_VALUE) PurgeComm(handle_, PURGE_RXCLEAR);
  }

  void Flush() override {
    if (handle_ != INVALID_HANDLE_VALUE && !FlushFileBuffers(handle_))
      Fail("Unable to flush " + device_, GetLastError());
  }

  void Write(std::span<const std::uint8_t> bytes) override {
    if (handle_ == INVALID_HANDLE_VALUE)
      Fail("Unable to write to " + device_ + ": the port is closed", ERROR_INVALID_HANDLE);
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
      Fail("Unable to write to " + device_, GetLastError());
    if (written != bytes.size())
      throw PortError("Only " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
                          " bytes reached " + device_ + " within the write timeout",
                      std::error_code(static_cast<int>(ERROR_TIMEOUT), std::system_category()));
  }

  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (handle_ == INVALID_HANDLE_VALUE) return 0;
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return 0;
    return got;
  }

  void SetLine(ResetLine line, bool asserted) override {
    if (line == ResetLine::kNone) return;
    const DWORD function =
        line == ResetLine::kDtr ? (asserted ? SETDTR : CLRDTR) : (asserted ? SETRTS : CLRRTS);
    if (!EscapeCommFunction(handle_, function))
      Fail(std::string("Unable to ") + (asserted ? "assert " : "release ") +
               (line == ResetLine::kDtr ? "DTR" : "RTS") + " on " + device_,
           GetLastError());
  }

  void Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    // Leave the port as it was found, for the next program that opens it.
    const bool restored =
        SetCommState(handle_, &foundState_) && SetCommTimeouts(handle_, &foundTimeouts_);
    const DWORD restoreError = restored ? 0 : GetLastError();
    const bool closed = CloseHandle(handle_) != 0;
    const DWORD closeError = closed ? 0 : GetLastError();
    handle_ = INVALID_HANDLE_VALUE;
    if (!restored) Fail("Unable to restore the settings of " + device_, restoreError);
    if (!closed) Fail("Unable to close " + device_, closeError);
  }

 private:
  [[noreturn]] static void Fail(const std::string& what, DWORD error) {
    const std::error_code code(static_cast<int>(error), std::system_category());
    throw PortError(what + ": " + code.message(), code);
  }

  std::string device_;
  HANDLE handle_;
  DCB foundState_;
  COMMTIMEOUTS foundTimeouts_;
};

bool LineSettingsTook(HANDLE handle, DWORD baud) {
  DCB now{};
  now.DCBlength = sizeof now;
  return GetCommState(handle, &now) && now.BaudRate == baud && now.ByteSize == 8 &&
         now.Parity == NOPARITY && now.StopBits == ONESTOPBIT && !now.fOutxCtsFlow &&
         !now.fOutxDsrFlow && !now.fOutX && !now.fInX;
}

void CloseQuietly(SerialPort& port) {
  try {
    port.Close();
  } catch (const PortError&) {
  }
}

}  // namespace

std::unique_ptr<SerialPort> OpenSerialDevice(const std::string& device, bool bluetooth,
                                             Clock& clock, int baud) {
  HANDLE handle = CreateFileW(Utf16(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  const DWORD openError = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (handle == INVALID_HANDLE_VALUE || !GetCommState(handle, &dcb)) {
    const DWORD error = openError != 0 ? openError : GetLastError();
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    throw PortOpenError(device, {static_cast<int>(error), std::system_category()});
  }
  COMMTIMEOUTS foundTimeouts{};
  GetCommTimeouts(handle, &foundTimeouts);
  auto port = std::make_unique<Win32SerialPort>(device, handle, dcb, foundTimeouts);

  DCB wanted = dcb;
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
  if (baud <= 0 || !SetCommState(handle, &wanted) || !LineSettingsTook(handle, wanted.BaudRate)) {
    const DWORD error = GetLastError();
    CloseQuietly(*port);
    throw PortOpenError(device, {static_cast<int>(error != 0 ? error : ERROR_INVALID_PARAMETER),
                                 std::system_category()});
  }
  // Nothing waits on this event. It is set on purpose all the same: this is the open sequence the
  // tool has always used with every adapter it was tried on, and its result is not needed.
  SetCommMask(handle, EV_RXCHAR);

  const LinkTimeouts timeouts = TimeoutsFor(bluetooth);
  COMMTIMEOUTS commTimeouts{};
  commTimeouts.ReadIntervalTimeout = 0;
  commTimeouts.ReadTotalTimeoutMultiplier = 0;
  commTimeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(timeouts.readConstant.count());
  commTimeouts.WriteTotalTimeoutMultiplier = 0;
  commTimeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(timeouts.writeConstant.count());
  if (!SetCommTimeouts(handle, &commTimeouts)) {
    const DWORD error = GetLastError();
    CloseQuietly(*port);
    throw PortOpenError(device, {static_cast<int>(error), std::system_category()});
  }

  if (bluetooth) clock.Sleep(kBluetoothSettle);
  return port;
}

}  // namespace picupload::link
