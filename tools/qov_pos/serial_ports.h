// The serial ports as the kernel shows them (the names in /dev, the USB identities in /sys),
// in the order the library looks through them, read by qov-pos itself: the library's own port
// discovery is not among its exports.
#pragma once

#include <string>
#include <vector>

namespace qov_cli {

// A serial port: its path, a readable name, and its identity ("USB VID:PID=067b:2303 SNR=A1",
// a PNP id, or "n/a").
struct SerialPort {
  std::string port;
  std::string description;
  std::string hardware_id;
};

// The ports of /dev that the library would look through, in its order; throws std::system_error
// when /dev cannot be read, since a list cut short would read as "no such device".
std::vector<SerialPort> serial_ports();

// Whether the port is a supported terminal, by its USB identity.
bool is_supported_terminal(const SerialPort& port);

// The supported USB identities, for messages: "067b:2303, 067b:23a3, ...".
std::string supported_identities();

// Whether the library accepts address: IPv4 dotted (fields 0-255, up to three digits), or IPv6
// with all eight groups of up to four lower-case hex digits.
bool library_accepts_address(const std::string& address);

}  // namespace qov_cli
