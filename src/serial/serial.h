// A small serial-port layer over POSIX termios and poll, with port discovery from the Linux
// sysfs tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "util/posix.h"

namespace serial {

// Data bits per character.
enum class bytesize_t : int { five = 5, six = 6, seven = 7, eight = 8 };

// Parity bit.
enum class parity_t : int { none = 0, odd = 1, even = 2 };

// Stop bits per character.
enum class stopbits_t : int { one = 1, two = 2 };

// Flow control.
enum class flowcontrol_t : int { none = 0, software = 1, hardware = 2 };

// Read and write limits in milliseconds; a read may last read_timeout_constant plus
// read_timeout_multiplier per byte asked for, a write likewise per byte written.
struct Timeout {
  // The value that switches the inter-byte limit off.
  static constexpr uint32_t MAX = std::numeric_limits<uint32_t>::max();

  // Longest gap between two bytes of one read, MAX for none.
  uint32_t inter_byte_timeout = 0;
  // Fixed part of the read limit.
  uint32_t read_timeout_constant = 0;
  // Per-byte part of the read limit.
  uint32_t read_timeout_multiplier = 0;
  // Fixed part of the write limit.
  uint32_t write_timeout_constant = 0;
  // Per-byte part of the write limit.
  uint32_t write_timeout_multiplier = 0;
};

// What discovery knows of one port.
struct PortInfo {
  // Device path, such as /dev/ttyUSB0.
  std::string port;
  // Readable name of the device.
  std::string description;
  // Identification text, such as "USB VID:PID=067b:2303 SNR=123", or "n/a".
  std::string hardware_id;
};

// A failed operation on a port, with the system's error text where there is one.
class IOException : public std::exception {
 public:
  // A failure of a system call: context, ": " and the text of error_number.
  IOException(const std::string& context, int error_number);

  // A failure without an error number: the message as given.
  explicit IOException(std::string message);

  // The description of the failure.
  const char* what() const noexcept override { return message_.c_str(); }

  // The errno value behind the failure, 0 when there was none.
  int error_number() const { return error_number_; }

 private:
  std::string message_;
  int error_number_ = 0;
};

// Lists the serial ports: /dev/ttyACM*, /dev/ttyS*, /dev/ttyUSB*, /dev/tty.*, /dev/cu.* and
// /dev/rfcomm*, in that order, each group sorted by path; throws std::bad_alloc, or an
// IOException when /dev cannot be read.
std::vector<PortInfo> list_ports();

// One serial port, whose settings take effect when it opens (at once when it is already open);
// reads are serialised with reads and writes with writes, and open, close, the setters and
// destruction must not overlap either.
class Serial {
 public:
  // Records the settings and, unless port is empty, opens the port.
  explicit Serial(const std::string& port = std::string(), uint32_t baudrate = 9600,
                  Timeout timeout = Timeout(), bytesize_t bytesize = bytesize_t::eight,
                  parity_t parity = parity_t::none, stopbits_t stopbits = stopbits_t::one,
                  flowcontrol_t flowcontrol = flowcontrol_t::none);

  // Closes the port if it is open, ignoring failures.
  virtual ~Serial();

  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // Opens the recorded path for reading and writing in raw mode with the recorded settings and
  // locks it against other processes; throws IOException on failure.
  void open();

  // True from a successful open() until close().
  bool isOpen() const;

  // Closes the port, which also drops its lock; throws IOException when the close fails.
  void close();

  // Records the path that open() opens.
  void setPort(const std::string& port);

  // Returns the recorded path.
  std::string getPort() const;

  // Records the read and write limits.
  void setTimeout(const Timeout& timeout);

  // Records the baud rate; one the system does not support fails at open().
  void setBaudrate(uint32_t baudrate);

  // Records the data bits.
  void setBytesize(bytesize_t bytesize);

  // Records the parity.
  void setParity(parity_t parity);

  // Records the stop bits.
  void setStopbits(stopbits_t stopbits);

  // Records the flow control.
  void setFlowcontrol(flowcontrol_t flowcontrol);

  // Asserts (true) or clears the RTS line; a device without modem lines is left as it is.
  void setRTS(bool level = true);

  // Writes data for no longer than the write limit; returns how many bytes went out.
  size_t write(const std::string& data);

  // Waits until count bytes have arrived or the read limit has passed since the call, appends
  // what arrived to buffer and returns how many bytes that was; throws IOException when the
  // device fails or is gone.
  size_t read(std::vector<uint8_t>& buffer, size_t count);

  // Returns once everything written has been transmitted.
  void flush();

 private:
  template <typename Setting>
  void change(Setting& setting, Setting value);
  void apply_settings();
  void require_open(const char* operation) const;
  size_t read_available(std::vector<uint8_t>& buffer, size_t count);
  [[noreturn]] void throw_gone(const char* operation) const;

  std::string port_;
  uint32_t baudrate_;
  Timeout timeout_;
  bytesize_t bytesize_;
  parity_t parity_;
  stopbits_t stopbits_;
  flowcontrol_t flowcontrol_;
  qov_sys::UniqueFd fd_;
  std::mutex read_mutex_;
  std::mutex write_mutex_;
};

}  // namespace serial
