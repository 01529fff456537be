#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "common/file.h"
#include "common/unique_handle.h"
#include "link/input_drain.h"
#include "link/local_serial_port.h"
#include "link/poll_deadline.h"
#include "link/serial_port.h"

namespace picupload::link {

namespace {

// A terminal's descriptor, for this program's use alone while TIOCEXCL is set: every further open
// but root's is refused. The flag belongs to the terminal, not to this descriptor: on a
// pseudo-terminal it outlives the close while the other side stays open, and would refuse every
// later open by an ordinary user (this program's next upload, --monitor), so it is cleared
// before every close, on the failure paths of the open as well.
class ExclusiveFd {
 public:
  explicit ExclusiveFd(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  ExclusiveFd(ExclusiveFd&& other) noexcept
      : fd_(std::move(other.fd_)), exclusive_(std::exchange(other.exclusive_, false)) {}
  ExclusiveFd& operator=(ExclusiveFd&&) = delete;
  ExclusiveFd(const ExclusiveFd&) = delete;
  ExclusiveFd& operator=(const ExclusiveFd&) = delete;
  ~ExclusiveFd() { Reset(); }

  int Get() const noexcept { return fd_.Get(); }
  bool Valid() const noexcept { return fd_.Valid(); }
  // Refuses further opens but root's. A terminal that does not know the request is used as it is.
  void MakeExclusive() noexcept {
    if (fd_.Valid() && ::ioctl(fd_.Get(), TIOCEXCL) == 0) exclusive_ = true;
  }
  // Clears the flag, then closes; false when the close reported an error (in errno).
  bool Reset() noexcept {
    if (std::exchange(exclusive_, false)) (void)::ioctl(fd_.Get(), TIOCNXCL);
    return fd_.Reset();
  }

 private:
  UniqueFd fd_;
  bool exclusive_ = false;
};

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(std::string device, ExclusiveFd fd, LinkTimeouts timeouts, const termios& found)
      : device_(std::move(device)), fd_(std::move(fd)), timeouts_(timeouts), found_(found) {}
  ~PosixSerialPort() override {
    try {
      Close();
    } catch (const PortError&) {
    }
  }

  std::size_t DiscardInput() override {
    if (!fd_.Valid()) return 0;
    return DrainInput(
        [&]() -> std::size_t {
          int queued = 0;
          if (::ioctl(fd_.Get(), FIONREAD, &queued) != 0)
            Fail("Unable to discard what arrived on " + device_, errno);
          return queued > 0 ? static_cast<std::size_t>(queued) : 0;
        },
        [&](std::span<std::uint8_t> sink) -> std::size_t {
          for (;;) {
            const ssize_t n = ::read(fd_.Get(), sink.data(), sink.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return 0;
            Fail("Unable to discard what arrived on " + device_, errno);  // hung up
          }
        });
  }

  void Flush() override {
    if (!fd_.Valid()) return;
    int done;
    do {
      done = ::tcdrain(fd_.Get());
    } while (done != 0 && errno == EINTR);
    if (done != 0) Fail("Unable to flush " + device_, errno);
  }

  void Write(std::span<const std::uint8_t> bytes) override {
    const auto deadline = SteadyClock::now() + timeouts_.writeConstant;
    std::size_t done = 0;
    if (!fd_.Valid()) Fail("Unable to write to " + device_ + ": the port is closed", EBADF);
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) Fail("Unable to write to " + device_, errno);  // hung up
      pollfd p{fd_.Get(), POLLOUT, 0};
      const int left = RemainingMs(deadline);
      if (left == 0) {
        throw PortError("Only " + std::to_string(done) + " of " + std::to_string(bytes.size()) +
                            " bytes reached " + device_ + " within " +
                            std::to_string(timeouts_.writeConstant.count()) + " ms",
                        std::make_error_code(std::errc::timed_out));
      }
      if (::poll(&p, 1, left) < 0 && errno != EINTR) Fail("Unable to write to " + device_, errno);
    }
  }

  std::size_t Read(std::span<std::uint8_t> buffer) override {
    const auto deadline = SteadyClock::now() + timeouts_.readConstant;
    std::size_t got = 0;
    bool saidReadable = false;
    while (fd_.Valid() && got < buffer.size()) {
      const ssize_t n = ::read(fd_.Get(), buffer.data() + got, buffer.size() - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        saidReadable = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A raw line with no data reads 0 or EAGAIN; anything else, or nothing after poll said
      // there was data, means it hung up (adapter unplugged, peer gone). That is told at once,
      // after the bytes that did come: waiting out timeouts on a device that is gone would read
      // as a chip gone silent, and spend retries that cannot help.
      if ((n < 0 && errno != EAGAIN) || (n == 0 && saidReadable)) {
        if (got != 0) break;
        Fail("Unable to read from " + device_, n < 0 ? errno : EIO);
      }
      const int left = RemainingMs(deadline);
      if (left == 0) break;
      pollfd p{fd_.Get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, left);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0 && !(p.revents & POLLIN)) {
        if (got != 0) break;
        Fail("Unable to read from " + device_, (p.revents & POLLNVAL) ? EBADF : EIO);
      }
      saidReadable = ready > 0;
    }
    return got;
  }

  void SetLine(ResetLine line, bool asserted) override {
    if (line == ResetLine::kNone) return;
    int bits = line == ResetLine::kDtr ? TIOCM_DTR : TIOCM_RTS;
    if (::ioctl(fd_.Get(), asserted ? TIOCMBIS : TIOCMBIC, &bits) != 0)
      Fail(std::string("Unable to ") + (asserted ? "assert " : "release ") +
               (line == ResetLine::kDtr ? "DTR" : "RTS") + " on " + device_,
           errno);
  }

  void Close() override {
    if (!fd_.Valid()) return;
    // Leave the line as it was found: a terminal left raw at 115200 is unusable afterwards.
    const bool restored = ::tcsetattr(fd_.Get(), TCSANOW, &found_) == 0;
    const int restoreError = errno;
    errno = 0;
    const bool closed = fd_.Reset();
    if (!restored) Fail("Unable to restore the line settings of " + device_, restoreError);
    if (!closed) Fail("Unable to close " + device_, errno);
  }

 private:
  [[noreturn]] static void Fail(const std::string& what, int error) {
    const std::error_code code(error, std::generic_category());
    throw PortError(what + ": " + code.message(), code);
  }

  std::string device_;
  ExclusiveFd fd_;
  LinkTimeouts timeouts_;
  termios found_;
};

// What the upload needs of the line, read back after setting it: a driver may accept the call
// and keep other values.
bool LineSettingsTook(const termios& wanted, const termios& now) {
  constexpr tcflag_t kFrame = CSIZE | PARENB | CSTOPB | CLOCAL | CREAD | CRTSCTS;
  constexpr tcflag_t kCooking = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
  constexpr tcflag_t kTranslation =
      ICRNL | INLCR | IGNCR | ISTRIP | IGNBRK | BRKINT | PARMRK | IXON | IXOFF | IXANY;
  return (now.c_cflag & kFrame) == (wanted.c_cflag & kFrame) && (now.c_lflag & kCooking) == 0 &&
         (now.c_iflag & kTranslation) == 0 && (now.c_oflag & OPOST) == 0 &&
         ::cfgetispeed(&now) == ::cfgetispeed(&wanted) &&
         ::cfgetospeed(&now) == ::cfgetospeed(&wanted) && now.c_cc[VMIN] == 0 &&
         now.c_cc[VTIME] == 0;
}

// The system's name for a line speed; a rate it has no name for is refused like a bad setting.
speed_t SpeedFor(int baud) {
  static constexpr std::pair<int, speed_t> kSpeeds[] = {
      {1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
      {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
      {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const auto& [rate, speed] : kSpeeds)
    if (rate == baud) return speed;
  return B0;
}

// USB serial adapters hold received bytes for up to 16 ms unless asked not to; drivers that do
// not know the request (a pseudo-terminal) keep the port as it was. Some drivers keep their own
// latency timer whatever the flag says: AdapterLatencyNote (link/latency_timer.h) checks it.
void RequestLowLatency(int fd) {
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return;
  constexpr int kLowLatency = static_cast<int>(ASYNC_LOW_LATENCY);
  if ((info.flags & kLowLatency) != 0) return;
  info.flags |= kLowLatency;
  (void)::ioctl(fd, TIOCSSERIAL, &info);
}

}  // namespace

std::unique_ptr<SerialPort> OpenLocalSerialDevice(const std::string& device, bool bluetooth,
                                                  Clock& clock, int baud) {
  const speed_t speed = SpeedFor(baud);
  if (speed == B0) throw PortOpenError(device, std::make_error_code(std::errc::invalid_argument));
  ExclusiveFd fd(UniqueFd(RetryOnInterrupt(
      [&] { return ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); })));
  if (!fd.Valid()) throw PortOpenError(device, LastSystemError());

  // The port's current settings; a device that has none is not a serial port.
  termios found{};
  if (::tcgetattr(fd.Get(), &found) != 0) throw PortOpenError(device, LastSystemError());
  termios settings = found;

  // Exclusive use: TIOCEXCL refuses other opens but root's while the port is open (cleared again
  // by ExclusiveFd), the lock refuses other programs of ours, root included.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    throw PortOpenError(device, std::make_error_code(std::errc::device_or_resource_busy));
  fd.MakeExclusive();

  // Raw bytes at 115200 8N1 and no flow control: the bootloader's line has no handshake, and a
  // port left with RTS/CTS or XON/XOFF on would hold frames back or eat 0x11 and 0x13 bytes.
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  termios applied{};
  errno = 0;
  if (::tcsetattr(fd.Get(), TCSANOW, &settings) != 0 || ::tcgetattr(fd.Get(), &applied) != 0 ||
      !LineSettingsTook(settings, applied)) {
    const int error = errno != 0 ? errno : EINVAL;
    (void)::tcsetattr(fd.Get(), TCSANOW, &found);
    throw PortOpenError(device, {error, std::generic_category()});
  }
  RequestLowLatency(fd.Get());

  auto port =
      std::make_unique<PosixSerialPort>(device, std::move(fd), TimeoutsFor(bluetooth), found);
  if (bluetooth) clock.Sleep(kBluetoothSettle);
  return port;
}

}  // namespace picupload::link
