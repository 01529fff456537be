#include <windows.h>

#include <string>

#include "link/serial_port.h"

namespace picupload::link {

namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE handle, const DCB& foundState, const COMMTIMEOUTS& foundTimeouts)
      : handle_(handle), foundState_(foundState), foundTimeouts_(foundTimeouts) {}
  ~Win32SerialPort() override { Close(); }

  void DiscardInput() override {
    if (handle_ != INVALID_HANDLE_VALUE) PurgeComm(handle_, PURGE_RXCLEAR);
  }

  void Flush() override {
    if (handle_ != INVALID_HANDLE_VALUE) FlushFileBuffers(handle_);
  }

  void Write(std::span<const std::uint8_t> bytes) override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }

  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (handle_ == INVALID_HANDLE_VALUE) return 0;
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return 0;
    return got;
  }

  void Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    // Leave the port as it was found, for the next program that opens it.
    SetCommState(handle_, &foundState_);
    SetCommTimeouts(handle_, &foundTimeouts_);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
  DCB foundState_;
  COMMTIMEOUTS foundTimeouts_;
};

bool LineSettingsTook(HANDLE handle) {
  DCB now{};
  now.DCBlength = sizeof now;
  return GetCommState(handle, &now) && now.BaudRate == CBR_115200 && now.ByteSize == 8 &&
         now.Parity == NOPARITY && now.StopBits == ONESTOPBIT;
}

}  // namespace

std::unique_ptr<SerialPort> OpenSerialDevice(const std::string& device, bool bluetooth,
                                             Clock& clock) {
  HANDLE handle = CreateFileW(Widen(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  const DWORD openError = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (handle == INVALID_HANDLE_VALUE || !GetCommState(handle, &dcb)) {
    const DWORD error = openError != 0 ? openError : GetLastError();
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    throw PortOpenError(device, static_cast<int>(error));
  }
  COMMTIMEOUTS foundTimeouts{};
  GetCommTimeouts(handle, &foundTimeouts);
  auto port = std::make_unique<Win32SerialPort>(handle, dcb, foundTimeouts);

  DCB wanted = dcb;
  wanted.BaudRate = CBR_115200;
  wanted.ByteSize = 8;
  wanted.Parity = NOPARITY;
  wanted.StopBits = ONESTOPBIT;
  if (!SetCommState(handle, &wanted) || !LineSettingsTook(handle)) {
    const DWORD error = GetLastError();
    port->Close();
    throw PortOpenError(device, static_cast<int>(error != 0 ? error : ERROR_INVALID_PARAMETER));
  }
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
    port->Close();
    throw PortOpenError(device, static_cast<int>(error));
  }

  if (bluetooth) clock.Sleep(kBluetoothSettle);
  return port;
}

}  // namespace picupload::link
