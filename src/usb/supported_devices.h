// The USB identities of the supported terminals, as port discovery reports them.
#pragma once

#include <string>

#include "serial/serial.h"

namespace qov_pos_usb {

// Hardware ids of the supported devices as discovery reports them on Linux.
extern const std::string USB_PL2303_HARDWARE_ID_UNIX;
extern const std::string USB_PL23A3_HARDWARE_ID_UNIX;
extern const std::string USB_05C6_9025_UNIX;
extern const std::string USB_05C6_90DC_UNIX;
extern const std::string USB_05C6_90DB_UNIX;

// The same devices as Windows names them; nothing on Linux reads these.
extern const std::string USB_PL2303_HARDWARE_ID_WINDOWS;
extern const std::string USB_PL23A3_HARDWARE_ID_WINDOWS;
extern const std::string USB_05C6_9025_WINDOWS;
extern const std::string USB_05C6_90DC_WINDOWS;
extern const std::string USB_05C6_90DB_WINDOWS;

// True when the hardware id begins with the Linux form of a supported device.
bool is_supported_device(serial::PortInfo info);

}  // namespace qov_pos_usb
