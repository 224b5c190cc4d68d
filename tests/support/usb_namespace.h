// The tests' names for the namespace in which a terminal is plugged in at /dev/ttyUSB0.
#pragma once

#include "usb_namespace/usb_namespace.h"

namespace qov_test {

using qov_usb_sim::enter_usb_namespace;
using qov_usb_sim::plug_usb_terminal;
using qov_usb_sim::unplug_usb_terminal;
using qov_usb_sim::USB_PORT;

}  // namespace qov_test
