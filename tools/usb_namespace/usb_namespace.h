// A private mount namespace in which /dev/ttyUSB0 is a supported USB serial device: /sys is a
// fresh tree that says so, and /dev a fresh tmpfs that keeps the usual nodes (null, zero,
// random, tty, pts, shm, ...). A terminal's line (a pseudo-terminal slave) is plugged in there
// with a bind mount. Without root the namespace sits inside a user namespace of its own, in
// which the caller keeps its own user and group ids.
#pragma once

#include <string>

namespace qov_usb_sim {

// Where the terminal appears.
constexpr const char* USB_PORT = "/dev/ttyUSB0";

// Enters the namespace; call it before any thread exists. Returns what failed, empty on success.
std::string enter_usb_namespace();

// Binds the device at line onto /dev/ttyUSB0; returns what failed, empty on success.
std::string plug_usb_terminal(const std::string& line);

// Removes whatever is at /dev/ttyUSB0.
void unplug_usb_terminal();

}  // namespace qov_usb_sim
