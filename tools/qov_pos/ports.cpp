// qov-pos ports: the serial ports the library would look through, supported devices marked.
#include <getopt.h>

#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "serial_ports.h"
#include "text.h"

namespace qov_cli {

namespace {

// In the order of the rows of PORTS_OPTIONS, which are matched to these by position.
enum PortsOption { JSON, HELP };
const std::vector<qov_tool::OptionRule> PORTS_OPTIONS = {{"json", no_argument, 0, ""},
                                                         {"help", no_argument, 'h', ""}};

void print_json(const std::vector<SerialPort>& ports) {
  // Starts as an array so that a machine without ports yields an empty list under "ports", not a
  // null.
  Json list = Json::array();
  for (const SerialPort& port : ports) {
    list.push_back({{"port", port.port},
                    {"hardware_id", port.hardware_id},
                    {"description", port.description},
                    {"supported", is_supported_terminal(port)}});
  }
  out() << json_line({{"ports", list}});
}

// Several ports can carry the star. The closing line relies on serial_ports keeping the library's
// order, so the ports must not be sorted again here.
void print_text(const std::vector<SerialPort>& ports) {
  if (ports.empty()) {
    out() << "no serial ports\n";
    return;
  }
  for (const auto& port : ports) {
    const bool supported = is_supported_terminal(port);
    out() << (supported ? "* " : "  ") << port.port << "  " << port.hardware_id << "  "
          << port.description << "\n";
  }
  out() << "(* a supported terminal; the library uses the first one listed)\n";
}

}  // namespace

// Help is answered before the other arguments are judged. The command takes no operands, so a
// plain word and a bare "--" are refused like an unknown option.
int run_ports(int argc, char** argv) {
  const qov_tool::CommandLine line = qov_tool::read_command_line(argc, argv, PORTS_OPTIONS);
  if (line.has(HELP)) return print_help("ports");
  const bool json = line.has(JSON);
  for (const qov_tool::Argument& argument : line.arguments) {
    if (argument.option == qov_tool::INVALID) return usage_error(argument.value, json);
    if (argument.option == qov_tool::POSITIONAL)
      return usage_error("unknown option " + argument.value, json);
  }
  if (line.separator) return usage_error("unknown option --", json);
  std::vector<SerialPort> ports;
  // A /dev that cannot be read ends with the input/output status; printing an empty list instead
  // would tell the user that no device is attached.
  try {
    ports = serial_ports();
  } catch (const std::system_error& e) {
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
