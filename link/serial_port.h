#pragma once
// The only channel to the chip. The upload code sees this small interface; the POSIX and Win32
// ports and the tests' scripted fakes implement it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "common/board_values.h"
#include "common/error.h"
#include "common/port_names.h"
#include "link/clock.h"

namespace picupload::link {

// A port operation that failed once the port was open: the port and what happened, with the
// operating system's code (errno, or the Win32 error) where it gave one.
class PortError : public Error {
 public:
  using Error::Error;
};

// The adapter's modem control lines a board may wire to the chip's reset, named with the other
// values of a board's options.
using picupload::ResetLine;

// Where the port's line is: a device of this machine (a USB adapter, a built-in port, a
// Bluetooth link, a pseudo-terminal), or a server on another machine reached over the network.
// A port that fails is told by it: an adapter is plugged in again, a server and the network are
// checked.
enum class PortKind { kLocalDevice, kNetwork };

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual PortKind Kind() const noexcept { return PortKind::kLocalDevice; }
  // Asserts or releases DTR or RTS. Throws PortError when the port has no such line (a
  // pseudo-terminal) or the driver refuses.
  virtual void SetLine(ResetLine line, bool asserted) {
    (void)line;
    (void)asserted;
    throw PortError("This port has no modem control lines",
                    std::make_error_code(std::errc::not_supported));
  }
  // Waits until what was written has left. Throws PortError.
  virtual void Flush() = 0;
  // Drops every byte that has arrived and not been read: a stale answer or line noise must never
  // be taken for the reply to what is sent next. Returns how many bytes it dropped, every one of
  // them counted, so that a caller that expects none can tell the line carried more than its
  // answers. Throws PortError.
  virtual std::size_t DiscardInput() = 0;
  // Writes all bytes within the link's write timeout. Throws PortError when the port fails or
  // the time runs out with bytes unwritten: a frame sent in part is not a frame sent.
  virtual void Write(std::span<const std::uint8_t> bytes) = 0;
  // Returns as soon as buffer.size() bytes arrived, or after the link's read timeout with what
  // arrived (possibly nothing).
  virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
  // Puts back the line settings found at open and closes; a second call does nothing. Throws
  // PortError when either fails (the port is closed all the same).
  virtual void Close() = 0;
};

struct LinkTimeouts {
  std::chrono::milliseconds readConstant;
  std::chrono::milliseconds writeConstant;
};
// Wired 100 / 50 ms, Bluetooth 200 / 150 ms.
LinkTimeouts TimeoutsFor(bool bluetooth);

// Bluetooth serial links need a moment after opening before they carry data.
inline constexpr std::chrono::milliseconds kBluetoothSettle{1000};

// "Unable to open COM PORT #<device> !!", with the system's reason (Code()) kept for hints.
class PortOpenError : public Error {
 public:
  PortOpenError(const std::string& device, std::error_code code);
};

// How port numbers name devices, shared with the settings file.
using picupload::ComDeviceName;
using picupload::ComPortNumber;
using picupload::DeviceMap;
using picupload::PosixDeviceName;
using picupload::WindowsDeviceName;

// The bootloader's line speed.
inline constexpr int kLinkBaud = 115200;

// Opens the device for exclusive use, 115200 8N1 with the link's timeouts, and checks that the
// line settings took. Throws PortOpenError when it cannot be opened, is not a serial port or
// refuses the settings; nothing is left open then. Closing the port puts back the line settings
// it had when it was opened. Another `baud` is for listening to the chip's own program after an
// upload; on POSIX it must be a rate the system names (9600, 57600, ...).
std::unique_ptr<SerialPort> OpenSerialDevice(const std::string& device, bool bluetooth,
                                             Clock& clock, int baud = kLinkBaud);

// The same for a port number.
std::unique_ptr<SerialPort> OpenComPort(int port, bool bluetooth, const DeviceMap& devices,
                                        Clock& clock);

}  // namespace picupload::link
