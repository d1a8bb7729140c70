// Serial ports on Linux: termios for the line, the modem-control ioctls for DTR and the watched
// handshake line, poll for 200 ms reads and writes, flock and TIOCEXCL to hold the port alone.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/sys_error.h"
#include "printers/serial_port.h"

namespace quarnel::printers {

namespace {

constexpr int kPollMillis = 200;
constexpr char kDefaultSerialDir[] = "/etc/quarnel/serial";

speed_t speedOf(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
  }
  return B0;
}

class PosixPort : public SerialPort {
 public:
  PosixPort(int fd, int watch) : fd_(fd), watch_(watch) {}
  ~PosixPort() override { Close(); }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);  // also lets go of the flock
    fd_ = -1;
  }

  void Discard() override { ::tcflush(fd_, TCIOFLUSH); }

  PortIO Read(std::uint8_t* buf, std::size_t size) override {
    if (!await(POLLIN)) return {};
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EAGAIN || errno == EINTR) return {};
    return {0, base::SysError("read", errno)};
  }

  PortReady Ready() override {
    int bits = 0;
    if (watch_ == 0 || ::ioctl(fd_, TIOCMGET, &bits) != 0) return {};
    return {(bits & watch_) != 0, true};
  }

  std::size_t Unsent() override {
    int n = 0;
    if (::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }

  PortIO Write(const std::uint8_t* data, std::size_t size) override {
    if (!await(POLLOUT)) return {};
    ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EAGAIN || errno == EINTR) return {};
    return {0, base::SysError("write", errno)};
  }

 private:
  // Whether the port became ready for `events` within the poll time.
  bool await(short events) {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, kPollMillis) > 0;
  }

  int fd_;
  int watch_;  // TIOCM_DSR, TIOCM_CTS or 0
};

// Sets the line up as the settings say; a failure is the opener's error.
base::Status configure(int fd, const SerialSettings& s, bool apply_flow) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    return base::Wrap(base::SysError("tcgetattr", errno), "it does not behave as a serial port");
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  if (s.parity == "even") tio.c_cflag |= PARENB;
  if (s.parity == "odd") tio.c_cflag |= PARENB | PARODD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  std::string flow = apply_flow ? s.flow : "none";
  if (flow == "rtscts") tio.c_cflag |= CRTSCTS;
  if (flow == "xonxoff") tio.c_iflag |= IXON | IXOFF;
  tio.c_cc[VSTART] = 0x11;
  tio.c_cc[VSTOP] = 0x13;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speedOf(s.baud));
  ::cfsetospeed(&tio, speedOf(s.baud));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return base::Wrap(base::SysError("tcsetattr", errno),
                      fmt::format("it refused the settings ({} baud, parity {}, flow {})", s.baud,
                                  s.parity, s.flow));
  }
  ::tcflush(fd, TCIFLUSH);
  // DTR is asserted for every flow control, RTS too unless the line hands it to CRTSCTS; a
  // line without modem control (a pseudo-terminal) ignores this.
  int lines = TIOCM_DTR | (flow == "rtscts" ? 0 : TIOCM_RTS);
  ::ioctl(fd, TIOCMBIS, &lines);
  return base::OkStatus();
}

}  // namespace

base::Result<std::unique_ptr<SerialPort>> openPort(const std::string& name,
                                                   const SerialSettings& settings,
                                                   bool apply_flow) {
  const char* dir = std::getenv("QUARNEL_SERIAL_DIR");
  const std::string folder = dir != nullptr && *dir != '\0' ? dir : kDefaultSerialDir;
  std::string path = fmt::format("{}/{}", folder, name);
  // A COM port is a link of that name in the serial folder, to the port's device.
  const std::string missing = fmt::format("this PC has no such port (no link {} in {})", name,
                                          folder);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    base::Error err = base::SysError("stat " + path, e);
    return e == ENOENT ? base::Wrap(err, missing) : err;
  }
  if (!S_ISCHR(st.st_mode)) {
    return base::Wrap(base::Error(fmt::format("{} is not a character device", path)),
                      "it does not behave as a serial port");
  }
  // Non-blocking, so that the open does not wait for a carrier.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    base::Error err = base::SysError("open " + path, e);
    if (e == ENOENT) return base::Wrap(err, missing);
    if (e == EBUSY) return base::Wrap(err, "another program has the port open");
    return err;
  }
  auto port = std::make_unique<PosixPort>(fd, settings.flow == "dsrdtr"   ? TIOCM_DSR
                                              : settings.flow == "rtscts" ? TIOCM_CTS
                                                                          : 0);
  // The link may have changed since stat: what was opened must be a character device too.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    return base::Wrap(base::Error(fmt::format("{} is not a character device", path)),
                      "it does not behave as a serial port");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    base::Error err = base::SysError("flock " + path, e);
    return e == EWOULDBLOCK ? base::Wrap(err, "another program has the port open") : err;
  }
  QUARNEL_RETURN_IF_ERROR(configure(fd, settings, apply_flow));
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return base::Wrap(base::SysError("ioctl TIOCEXCL " + path, errno),
                      "it does not behave as a serial port");
  }
  return std::unique_ptr<SerialPort>(std::move(port));
}

}  // namespace quarnel::printers
