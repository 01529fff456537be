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
  explicit Win32SerialPort(HANDLE handle) : handle_(handle) {}
  ~Win32SerialPort() override { Close(); }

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
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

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
  auto port = std::make_unique<Win32SerialPort>(handle);

  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  SetCommState(handle, &dcb);
  SetCommMask(handle, EV_RXCHAR);

  const LinkTimeouts timeouts = TimeoutsFor(bluetooth);
  COMMTIMEOUTS commTimeouts{};
  commTimeouts.ReadIntervalTimeout = 0;
  commTimeouts.ReadTotalTimeoutMultiplier = 0;
  commTimeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(timeouts.readConstant.count());
  commTimeouts.WriteTotalTimeoutMultiplier = 0;
  commTimeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(timeouts.writeConstant.count());
  SetCommTimeouts(handle, &commTimeouts);

  if (bluetooth) clock.Sleep(kBluetoothSettle);
  return port;
}

}  // namespace picupload::link
