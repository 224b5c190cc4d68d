// The serial-port layer against a pseudo-terminal whose other side plays the device.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serial/lock_holder.h"
#include "serial/named_case.h"
#include "serial/serial.h"
#include "serial_terminal.h"

namespace {

using qov_test::LockHolder;
using namespace std::chrono_literals;
using qov_sim::SerialTerminal;

// Only the total read limit and the gap between bytes vary between tests.
// ReadCollectsBytesArrivingDuringTheLimit depends on the default MAX, since its 50 ms pause must
// not end the read.
serial::Timeout read_limit(uint32_t constant, uint32_t inter_byte = serial::Timeout::MAX) {
  return serial::Timeout{inter_byte, constant, 0, 1000, 0};
}

// With no path set, open() has nothing to try and throws, and a read on the closed port throws too
// instead of returning 0 bytes.
TEST(Serial, EmptyPortOpensNothing) {
  serial::Serial port;
  EXPECT_FALSE(port.isOpen());
  EXPECT_THROW(port.open(), serial::IOException);
  std::vector<uint8_t> buffer;
  EXPECT_THROW(port.read(buffer, 1), serial::IOException);
}

struct OpenFailure : qov_test::NamedCase {
  std::string path;
  const char* text;  // part of the system's error text
};

class SerialOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

// FAIL() returns from the test rather than throwing, so the catch block cannot swallow it.
// /dev/null can be opened but rejects terminal calls, which is why its row expects the "ioctl"
// text and not a missing file.
TEST_P(SerialOpenFailure, ThrowsWithTheSystemsText) {
  serial::Serial port;
  port.setPort(GetParam().path);
  try {
    port.open();
    FAIL() << "open succeeded";
  } catch (const serial::IOException& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().text), std::string::npos) << e.what();
  }
  // An open that fails part-way must leave the port closed, also where the path itself could be
  // opened.
  EXPECT_FALSE(port.isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialOpenFailure,
    ::testing::Values(OpenFailure{{"missing"}, "/nonexistent/ttyUSB0", "No such file"},
                      OpenFailure{{"not_a_terminal"}, "/dev/null", "ioctl"}),
    qov_test::CaseName());

// Pairs each library value with the termios value it must produce, for example 9600 with B9600, or
// two stop bits with CSTOPB. A flag of 0 means that the bit must be clear.
struct LineSettings : qov_test::NamedCase {
  uint32_t baudrate;
  speed_t speed;
  serial::bytesize_t bytesize;
  tcflag_t size;
  serial::parity_t parity;
  tcflag_t parity_flags;
  serial::stopbits_t stopbits;
  tcflag_t stop_flag;
  serial::flowcontrol_t flowcontrol;
  tcflag_t hardware_flow;
};

class SerialLineSettings : public ::testing::TestWithParam<LineSettings> {};

// Settings recorded before open() are what the device shows once the port is open.
TEST_P(SerialLineSettings, TakeEffectAtOpen) {
  const LineSettings& s = GetParam();
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  serial::Serial port;
  port.setPort(pty.path());
  port.setBaudrate(s.baudrate);
  port.setBytesize(s.bytesize);
  port.setParity(s.parity);
  port.setStopbits(s.stopbits);
  port.setFlowcontrol(s.flowcontrol);
  port.open();
  ASSERT_TRUE(port.isOpen());
  EXPECT_NO_THROW(port.setRTS(true));  // a pseudo-terminal has no RTS line

  termios seen{};
  // Line settings belong to the terminal and not to one descriptor, so the test's own descriptor
  // shows what the library set through its port.
  ASSERT_EQ(::tcgetattr(pty.device_side(), &seen), 0);
  EXPECT_EQ(::cfgetospeed(&seen), s.speed);
  EXPECT_EQ(::cfgetispeed(&seen), s.speed);
  // Each field is masked out before comparing, so unrelated control bits cannot disturb the check;
  // CSIZE spans several bits and has to match as a whole.
  EXPECT_EQ(seen.c_cflag & CSIZE, s.size);
  EXPECT_EQ(seen.c_cflag & (PARENB | PARODD), s.parity_flags);
  EXPECT_EQ(seen.c_cflag & CSTOPB, s.stop_flag);
  EXPECT_EQ(seen.c_cflag & CRTSCTS, s.hardware_flow);
  // In canonical mode input would be held back until a line end, and echo would send the device
  // its own bytes back.
  EXPECT_EQ(seen.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "not raw";
  EXPECT_EQ(seen.c_oflag & OPOST, 0u) << "output processed";
  EXPECT_EQ(seen.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u) << "input translated";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialLineSettings,
    ::testing::Values(LineSettings{{"fixed_115200_8N1"},
                                   115200,
                                   B115200,
                                   serial::bytesize_t::eight,
                                   CS8,
                                   serial::parity_t::none,
                                   0,
                                   serial::stopbits_t::one,
                                   0,
                                   serial::flowcontrol_t::none,
                                   0},
                      // A pseudo-terminal keeps 8 data bits and no parity whatever it is told,
                      // so only speed, stop bits and flow control can differ here.
                      LineSettings{{"other_9600_two_stop_bits_rtscts"},
                                   9600,
                                   B9600,
                                   serial::bytesize_t::eight,
                                   CS8,
                                   serial::parity_t::none,
                                   0,
                                   serial::stopbits_t::two,
                                   CSTOPB,
                                   serial::flowcontrol_t::hardware,
                                   CRTSCTS}),
    qov_test::CaseName());

// 12345 is not one of the standard termios speeds. The setter only records it, so the error
// appears at open(), which must leave the port closed.
TEST(Serial, UnsupportedBaudRateFailsAtOpen) {
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  serial::Serial port;
  port.setPort(pty.path());
  port.setBaudrate(12345);
  EXPECT_THROW(port.open(), serial::IOException);
  EXPECT_FALSE(port.isOpen());
}

// The rows cover a count above, equal to and below what was sent. The row with a NUL gives the
// length 3 explicitly, because a plain literal would end at "a".
struct ReadCase : qov_test::NamedCase {
  std::string sent;  // what the device sends right away
  size_t count;
  size_t expected;
};

class SerialRead : public ::testing::TestWithParam<ReadCase> {};

// A read appends to the buffer what arrives up to count bytes, ending at the read limit.
TEST_P(SerialRead, AppendsWhatArrivedWithinTheLimit) {
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  serial::Serial port(pty.path(), 115200, read_limit(100));
  pty.send(GetParam().sent);
  // The leading x shows whether a read keeps what the buffer already holds. For more_than_asked, 4
  // of "abcdef" are taken: the call returns 4, not 5, and the buffer becomes "xabcd".
  std::vector<uint8_t> buffer{'x'};
  EXPECT_EQ(port.read(buffer, GetParam().count), GetParam().expected);
  const std::string expected = "x" + GetParam().sent.substr(0, GetParam().expected);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialRead,
                         ::testing::Values(ReadCase{{"nothing"}, "", 10, 0},
                                           ReadCase{{"fewer_than_asked"}, "abc", 10, 3},
                                           ReadCase{{"exactly_as_many"}, "abcdef", 6, 6},
                                           ReadCase{{"more_than_asked"}, "abcdef", 4, 4},
                                           ReadCase{
                                               {"binary_with_nul"}, std::string("a\0b", 3), 5, 3}),
                         qov_test::CaseName());

TEST(Serial, ReadCollectsBytesArrivingDuringTheLimit) {
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  serial::Serial port(pty.path(), 115200, read_limit(2000));
  // The second half comes 50 ms after the first, so the read has to go on after a partial result.
  // The check on it is an EXPECT because an ASSERT would return before join(), and destroying a
  // joinable thread ends the program.
  std::thread device([&] {
    pty.send("ab");
    std::this_thread::sleep_for(50ms);
    pty.send("cd");
  });
  std::vector<uint8_t> buffer;
  EXPECT_EQ(port.read(buffer, 4), 4u);  // returns once the count is there, not at the limit
  device.join();
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcd");
}

TEST(Serial, InterByteLimitEndsAReadAtAGap) {
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  // The total limit of 5000 is far above the gap limit of 50, so with 2 of 10 bytes in it is the
  // silence after "ab" that ends the read.
  serial::Serial port(pty.path(), 115200, read_limit(5000, 50));
  pty.send("ab");
  std::vector<uint8_t> buffer;
  EXPECT_EQ(port.read(buffer, 10), 2u);
}

TEST(Serial, WriteSendsEveryByte) {
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  serial::Serial port(pty.path(), 115200, read_limit(100));
  // The explicit length 8 keeps the embedded NUL and the three bytes after it; without it the
  // string would stop after "@abc".
  const std::string data("@abc\0def", 8);
  EXPECT_EQ(port.write(data), data.size());
  EXPECT_NO_THROW(port.flush());
  EXPECT_EQ(pty.receive(data.size(), 2000ms), data);
}

TEST(Serial, HangUpMakesReadWriteAndFlushThrow) {
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  serial::Serial port(pty.path(), 115200, read_limit(2000));
  // Seven bytes are sent before the line goes down and 100 are asked for, so the read meets the
  // hang-up with its count unmet and must throw, not return a short count.
  pty.send("partial");
  pty.hang_up();
  std::vector<uint8_t> buffer;
  EXPECT_THROW(port.read(buffer, 100), serial::IOException);
  EXPECT_THROW(port.write("x"), serial::IOException);
  EXPECT_THROW(port.flush(), serial::IOException);
  // Closing has to work on a dead line too, so that the owner can drop the port after an error.
  EXPECT_NO_THROW(port.close());
  EXPECT_FALSE(port.isOpen());
}

TEST(Serial, OpenFailsWhileAnotherProcessHoldsTheLock) {
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  LockHolder holder(pty.path());
  // Without a lock really held by the child, the open below would succeed and the failure would
  // point at the wrong place.
  ASSERT_TRUE(holder.locked());
  serial::Serial port;
  port.setPort(pty.path());
  try {
    port.open();
    FAIL() << "opened a port another process holds";
  } catch (const serial::IOException& e) {
    EXPECT_EQ(e.error_number(), EWOULDBLOCK) << e.what();
  }
  EXPECT_FALSE(port.isOpen());
  // stop() returns only after the child has exited, and its lock goes with its descriptor, so the
  // next open cannot race with the release. It also shows that the same Serial object can be
  // opened after a failed attempt.
  holder.stop();
  EXPECT_NO_THROW(port.open());
}

// The two ports live in one process and still exclude each other: an flock lock belongs to the
// open file description, not to the process. The first port is opened by its constructor, the
// second only by open().
TEST(Serial, LockGoesWithClose) {
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  serial::Serial first(pty.path());
  serial::Serial second;
  second.setPort(pty.path());
  EXPECT_THROW(second.open(), serial::IOException);
  first.close();
  EXPECT_NO_THROW(second.open());
  EXPECT_TRUE(second.isOpen());
}

TEST(Serial, DescriptorIsCloseOnExec) {
  SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  serial::Serial port(pty.path());
  // The lock would outlive an exec'd child otherwise; find our descriptor through /proc.
  bool found = false;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[256] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating NUL; the zeroed array and the byte held back supply it.
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    // Passes over unused numbers, descriptors on other files, and the test's own descriptor on the
    // device, which has the same path but is not the library's.
    if (n <= 0 || pty.path() != link || fd == pty.device_side()) continue;
    found = true;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Without this the test would pass when the loop matched no descriptor and so checked nothing.
  EXPECT_TRUE(found);
}

}  // namespace
