/*
 * Recognises a supported terminal by comparing the start of a port's hardware id with fixed vendor
 * and product pairs.
 */
#include "usb/supported_devices.h"

namespace qov_pos_usb {

// The comparison is case-sensitive, so the hex digits must stay in lower case, as in 067b.
const std::string USB_PL2303_HARDWARE_ID_UNIX = "USB VID:PID=067b:2303";
const std::string USB_PL23A3_HARDWARE_ID_UNIX = "USB VID:PID=067b:23a3";
const std::string USB_05C6_9025_UNIX = "USB VID:PID=05c6:9025";
const std::string USB_05C6_90DC_UNIX = "USB VID:PID=05c6:90dc";
const std::string USB_05C6_90DB_UNIX = "USB VID:PID=05c6:90db";

const std::string USB_PL2303_HARDWARE_ID_WINDOWS = "USB\\VID_067B&PID_2303";
const std::string USB_PL23A3_HARDWARE_ID_WINDOWS = "USB\\VID_067B&PID_23A3";
const std::string USB_05C6_9025_WINDOWS = "USB\\VID_05C6&PID_9025";
const std::string USB_05C6_90DC_WINDOWS = "USB\\VID_05C6&PID_90DC";
const std::string USB_05C6_90DB_WINDOWS = "USB\\VID_05C6&PID_90DB";

bool is_supported_device(serial::PortInfo info) {
  for (const std::string* form : {&USB_PL23A3_HARDWARE_ID_UNIX, &USB_PL2303_HARDWARE_ID_UNIX,
                                  &USB_05C6_90DC_UNIX, &USB_05C6_90DB_UNIX, &USB_05C6_9025_UNIX}) {
    // Text after the prefix is ignored, so "USB VID:PID=067b:2303 SNR=123" matches; a shorter id
    // such as "n/a" compares unequal without throwing.
    if (info.hardware_id.compare(0, form->size(), *form) == 0) return true;
  }
  return false;
}

}  // namespace qov_pos_usb
