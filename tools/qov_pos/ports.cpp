// qov-pos ports: the serial ports the library would look through, supported devices marked.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "serial/serial.h"
#include "text.h"
#include "usb/supported_devices.h"

namespace qov_cli {

namespace {

void print_json(const std::vector<serial::PortInfo>& ports) {
  out() << "{\"ports\":[";
  for (size_t i = 0; i < ports.size(); ++i) {
    const serial::PortInfo& port = ports[i];
    out() << (i == 0 ? "" : ",") << "{\"port\":\"" << json_escape(port.port)
          << "\",\"hardware_id\":\"" << json_escape(port.hardware_id) << "\",\"description\":\""
          << json_escape(port.description)
          << "\",\"supported\":" << (qov_pos_usb::is_supported_device(port) ? "true" : "false")
          << "}";
  }
  out() << "]}\n";
}

void print_text(const std::vector<serial::PortInfo>& ports) {
  if (ports.empty()) {
    out() << "no serial ports\n";
    return;
  }
  for (const auto& port : ports) {
    const bool supported = qov_pos_usb::is_supported_device(port);
    out() << (supported ? "* " : "  ") << port.port << "  " << port.hardware_id << "  "
          << port.description << "\n";
  }
  out() << "(* a supported terminal; the library uses the first one listed)\n";
}

}  // namespace

int run_ports(int argc, char** argv) {
  const bool json = has_flag(argc, argv, {"--json"});
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) != "--json")
      return usage_error("unknown option " + std::string(argv[i]), json);
  }
  std::vector<serial::PortInfo> ports;
  try {
    ports = serial::list_ports();
  } catch (const serial::IOException& e) {
    std::cerr << "qov-pos ports: " << e.what() << "\n";
    return EXIT_IO;
  }
  if (json) {
    print_json(ports);
  } else {
    print_text(ports);
  }
  return EXIT_REPLY;
}

}  // namespace qov_cli
