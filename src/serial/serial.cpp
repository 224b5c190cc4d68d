/*
 * Drives one serial port through a non-blocking descriptor, with poll doing all the waiting in
 * reads and writes. Opening takes the lock first and then pushes the recorded settings to the
 * device in a single step, and a setter on an open port goes through that same step again. Reads
 * and writes alternate between transferring what the device accepts or holds and waiting for
 * readiness against a deadline. Running out of time yields a short count, whereas a failed call or
 * a vanished device throws. Each direction has its own mutex, so one read and one write can run
 * side by side.
 */
#include "serial/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace serial {

namespace {

struct Speed {
  uint32_t rate;
  speed_t code;
};

constexpr Speed SPEEDS[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Leaves code untouched when the rate is not listed: 9600 gives B9600, while 12345 returns false,
// which apply_settings turns into an EINVAL failure.
bool speed_code(uint32_t rate, speed_t& code) {
  for (const Speed& speed : SPEEDS) {
    if (speed.rate == rate) {
      code = speed.code;
      return true;
    }
  }
  return false;
}

// Eight shares the final return, so a value outside the enumeration also ends up as CS8.
tcflag_t size_flag(bytesize_t bytesize) {
  switch (bytesize) {
    case bytesize_t::five:
      return CS5;
    case bytesize_t::six:
      return CS6;
    case bytesize_t::seven:
      return CS7;
    case bytesize_t::eight:
      break;
  }
  return CS8;
}

// A limit of constant plus multiplier per byte, in milliseconds, without overflow.
qov_sys::Deadline limit(uint32_t constant, uint32_t multiplier, size_t bytes) {
  // Widening to 64 bits comes before the arithmetic. A constant of 100 and a multiplier of 10 for
  // 5 bytes give 150 ms; totals above INT32_MAX are cut to 2147483647 ms, about 24 days.
  const uint64_t total = uint64_t{constant} + uint64_t{multiplier} * uint64_t{bytes};
  return qov_sys::Deadline::after(std::chrono::milliseconds(std::min<uint64_t>(total, INT32_MAX)));
}

// Raw mode: no line editing, echo, signals, translation or output processing; a read returns
// as soon as one byte is there (the descriptor is non-blocking, so never waits).
void make_raw(termios& settings) {
  settings.c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  settings.c_oflag &= ~OPOST;
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CLOCAL ignores the modem status lines, so a missing carrier does not matter; CREAD enables the
  // receiver.
  settings.c_cflag |= CREAD | CLOCAL;
  // read_available relies on this value: with VMIN 0 an idle line could also answer 0 bytes and
  // would be taken for a hang-up.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

}  // namespace

IOException::IOException(const std::string& context, int error_number)
    : message_(context + ": " + qov_sys::error_text(error_number)), error_number_(error_number) {}

// error_number_ stays 0 here, which tells a caller that no errno value lies behind the failure.
IOException::IOException(std::string message) : message_(std::move(message)) {}

Serial::Serial(const std::string& port, uint32_t baudrate, Timeout timeout, bytesize_t bytesize,
               parity_t parity, stopbits_t stopbits, flowcontrol_t flowcontrol)
    : port_(port),
      baudrate_(baudrate),
      timeout_(timeout),
      bytesize_(bytesize),
      parity_(parity),
      stopbits_(stopbits),
      flowcontrol_(flowcontrol) {
  if (!port_.empty()) open();
}

Serial::~Serial() = default;  // the descriptor closes with fd_, which drops the lock

void Serial::open() {
  if (isOpen()) return;
  if (port_.empty()) throw IOException("open: no port set");
  // Non-blocking, so that neither the open nor any read or write waits for a modem line.
  qov_sys::UniqueFd fd(qov_sys::retry_eintr(
      "open", [&] { return ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) throw IOException("open " + port_, errno);
  // Taken before any setting is touched, so a port locked by someone else keeps its configuration.
  // LOCK_NB makes a held lock fail at once instead of waiting, and a second Serial on the same
  // device in this process is refused too.
  if (qov_sys::retry_eintr("flock", [&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == -1) {
    throw IOException("flock " + port_, errno);
  }
  // apply_settings works on fd_, so the descriptor has to move in first; the handler below resets
  // it so that a failed open leaves isOpen() false.
  fd_ = std::move(fd);
  try {
    apply_settings();
  } catch (...) {
    fd_.reset();
    throw;
  }
}

bool Serial::isOpen() const {
  return static_cast<bool>(fd_);
}

void Serial::close() {
  if (!isOpen()) return;
  // fd_ gives up the descriptor before the close is attempted, so the port counts as closed even
  // when this throws, and a second close() does nothing.
  if (qov_sys::close_fd(fd_.release()) == -1) throw IOException("close " + port_, errno);
}

void Serial::setPort(const std::string& port) {
  // An open port stays on its old device until it is closed and opened again, but error messages
  // use the new path at once.
  port_ = port;
}

std::string Serial::getPort() const {
  return port_;
}

void Serial::setTimeout(const Timeout& timeout) {
  timeout_ = timeout;
}

void Serial::setBaudrate(uint32_t baudrate) {
  change(baudrate_, baudrate);
}

void Serial::setBytesize(bytesize_t bytesize) {
  change(bytesize_, bytesize);
}

void Serial::setParity(parity_t parity) {
  change(parity_, parity);
}

void Serial::setStopbits(stopbits_t stopbits) {
  change(stopbits_, stopbits);
}

void Serial::setFlowcontrol(flowcontrol_t flowcontrol) {
  change(flowcontrol_, flowcontrol);
}

template <typename Setting>
void Serial::change(Setting& setting, Setting value) {
  // Stored before it is applied: if apply_settings throws, the new value remains recorded and is
  // used by the next attempt.
  setting = value;
  if (isOpen()) apply_settings();
}

void Serial::apply_settings() {
  termios settings{};
  // Starting from the device's current settings preserves the fields that nothing below changes.
  if (qov_sys::retry_eintr("tcgetattr", [&] { return ::tcgetattr(fd_.get(), &settings); }) == -1) {
    throw IOException("tcgetattr " + port_, errno);
  }
  make_raw(settings);
  speed_t speed = B0;
  // An unlisted rate throws before tcsetattr, so the device keeps its previous settings.
  if (!speed_code(baudrate_, speed)) throw IOException("baud rate " + port_, EINVAL);
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  settings.c_cflag = (settings.c_cflag & ~CSIZE) | size_flag(bytesize_);
  settings.c_cflag &= ~(PARENB | PARODD);
  if (parity_ == parity_t::odd) settings.c_cflag |= PARENB | PARODD;
  if (parity_ == parity_t::even) settings.c_cflag |= PARENB;
  if (stopbits_ == stopbits_t::two) {
    settings.c_cflag |= CSTOPB;
  } else {
    settings.c_cflag &= ~CSTOPB;
  }
  settings.c_cflag &= ~CRTSCTS;
  if (flowcontrol_ == flowcontrol_t::hardware) settings.c_cflag |= CRTSCTS;
  // Must follow make_raw, which clears both flags.
  if (flowcontrol_ == flowcontrol_t::software) settings.c_iflag |= IXON | IXOFF;
  if (qov_sys::retry_eintr("tcsetattr",
                           [&] { return ::tcsetattr(fd_.get(), TCSANOW, &settings); }) == -1) {
    throw IOException("tcsetattr " + port_, errno);
  }
}

void Serial::setRTS(bool level) {
  require_open("setRTS");
  int line = TIOCM_RTS;
  // These requests set or clear only the bits named in line, so DTR and the others keep their
  // state.
  const unsigned long request = level ? TIOCMBIS : TIOCMBIC;
  if (qov_sys::retry_eintr("ioctl", [&] { return ::ioctl(fd_.get(), request, &line); }) == -1) {
    // A pseudo-terminal or a virtual serial port has no modem-control lines and answers ENOTTY
    // or EINVAL: there is no RTS line to set, and the port works without it.
    if (errno == ENOTTY || errno == EINVAL) return;
    throw IOException("ioctl " + port_, errno);
  }
}

size_t Serial::write(const std::string& data) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  require_open("write");
  // One deadline covers the whole of data and is not extended by partial writes. The first attempt
  // comes before any wait, so even a zero limit sends what the driver takes immediately.
  const qov_sys::Deadline deadline =
      limit(timeout_.write_timeout_constant, timeout_.write_timeout_multiplier, data.size());
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = qov_sys::retry_transfer(
        "write", [&](size_t size) { return ::write(fd_.get(), data.data() + written, size); },
        data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    // EAGAIN means the output buffer is full, so control falls through to the wait below.
    if (n == -1 && errno != EAGAIN) throw IOException("write " + port_, errno);
    const int events = qov_sys::wait_fd(fd_.get(), POLLOUT, deadline);
    if (events == -1) throw IOException("poll " + port_, errno);
    if (events == 0) break;  // the write limit has passed
    if (!(events & POLLOUT)) throw_gone("write");
  }
  return written;
}

size_t Serial::read(std::vector<uint8_t>& buffer, size_t count) {
  std::lock_guard<std::mutex> lock(read_mutex_);
  require_open("read");
  const qov_sys::Deadline total =
      limit(timeout_.read_timeout_constant, timeout_.read_timeout_multiplier, count);
  const bool has_gap_limit = timeout_.inter_byte_timeout != Timeout::MAX;
  size_t got = 0;
  while (got < count) {
    // Draining before waiting returns bytes that have already arrived even under a zero limit.
    // Bytes appended before a later throw stay in buffer.
    const size_t n = read_available(buffer, count - got);
    got += n;
    if (got == count) break;
    qov_sys::Deadline deadline = total;
    // The gap applies only after the first byte and restarts on each pass; the earlier deadline
    // wins. With a total of 1000 ms and a gap of 50, the first byte may take 1000 ms, the next 50,
    // or less when under 50 ms remain.
    if (has_gap_limit && got > 0) {
      const auto gap =
          qov_sys::Deadline::after(std::chrono::milliseconds(timeout_.inter_byte_timeout));
      if (gap.remaining_ms() < total.remaining_ms()) deadline = gap;
    }
    const int events = qov_sys::wait_fd(fd_.get(), POLLIN, deadline);
    if (events == -1) throw IOException("poll " + port_, errno);
    if (events == 0) break;  // the read limit, or the gap between two bytes, has passed
    // Input still pending alongside a hang-up is read first; only a wake-up without POLLIN counts
    // as the device being gone.
    if (!(events & POLLIN)) throw_gone("read");
  }
  return got;
}

// Reads what is there, up to count bytes, without waiting.
size_t Serial::read_available(std::vector<uint8_t>& buffer, size_t count) {
  uint8_t chunk[4096];
  // Larger requests take several passes of read's loop: 10000 bytes need at least three, of up to
  // 4096, 4096 and 1808.
  const size_t wanted = std::min(count, sizeof chunk);
  const ssize_t n = qov_sys::retry_transfer(
      "read", [&](size_t size) { return ::read(fd_.get(), chunk, size); }, wanted);
  if (n > 0) {
    buffer.insert(buffer.end(), chunk, chunk + n);
    return static_cast<size_t>(n);
  }
  if (n == 0) throw_gone("read");  // with VMIN 1, end of file means the line hung up
  if (errno == EAGAIN) return 0;
  throw IOException("read " + port_, errno);
}

void Serial::flush() {
  require_open("flush");
  // No Timeout limit applies here, so output held back by flow control can block this call.
  if (qov_sys::retry_eintr("tcdrain", [&] { return ::tcdrain(fd_.get()); }) == -1) {
    throw IOException("tcdrain " + port_, errno);
  }
}

void Serial::require_open(const char* operation) const {
  if (!isOpen()) throw IOException(std::string(operation) + " " + port_ + ": port not open");
}

void Serial::throw_gone(const char* operation) const {
  throw IOException(std::string(operation) + " " + port_ + ": device hung up or gone");
}

}  // namespace serial
