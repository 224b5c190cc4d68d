// qov-pos ports: the serial ports the library would look through, supported devices marked.
#include <iostream>

#include "exit_codes.h"
#include "serial/serial.h"
#include "usb/qov_pos_usb.h"

namespace qov_cli {

int run_ports() {
  const auto ports = serial::list_ports();
  if (ports.empty()) {
    std::cout << "no serial ports\n";
    return EXIT_REPLY;
  }
  for (const auto& port : ports) {
    const bool supported = qov_pos_usb::is_supported_device(port);
    std::cout << (supported ? "* " : "  ") << port.port << "  " << port.hardware_id << "  "
              << port.description << "\n";
  }
  std::cout << "(* a supported terminal; the library uses the first one listed)\n";
  return EXIT_REPLY;
}

}  // namespace qov_cli
