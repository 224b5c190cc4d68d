// The tests' names for the namespace in which a terminal is plugged in at /dev/ttyUSB0.
#pragma once

#include <unistd.h>

#include <string>

#include "usb_namespace/usb_namespace.h"

namespace qov_test {

using qov_usb_sim::plug_usb_terminal;
using qov_usb_sim::unplug_usb_terminal;
using qov_usb_sim::USB_PORT;

// Enters the namespace as root only: without root the tests could not open pseudo-terminals
// inside it (the fresh /dev has no multiplexer of its own there), so they are skipped.
inline std::string enter_usb_namespace() {
  if (::geteuid() != 0) return "needs root for a mount namespace";
  return qov_usb_sim::enter_usb_namespace();
}

}  // namespace qov_test
