/*
 * Lists the serial devices in /dev and gives each the identity that sysfs holds for it.
 * serial_ports reads the names once, picks them out pattern by pattern and has each identified;
 * is_supported_terminal later recognises a terminal by the start of the identity text built here,
 * so the two must keep the same format. The address check at the end is independent of the ports
 * and works on the text alone. Nothing is kept between calls except the compiled address patterns.
 */
#include "serial_ports.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

namespace qov_cli {

namespace {

namespace fs = std::filesystem;

// The name patterns of serial devices, in the order the library takes them.
constexpr const char* PATTERNS[] = {"ttyACM*", "ttyS*", "ttyUSB*", "tty.*", "cu.*", "rfcomm*"};

// The vendor and product ids of the supported terminals.
constexpr const char* SUPPORTED[] = {"067b:2303", "067b:23a3", "05c6:9025", "05c6:90dc",
                                     "05c6:90db"};

// A system without /dev has no ports, so ENOENT gives an empty list; another error is thrown, to
// keep "cannot look" apart from "nothing there".
std::vector<std::string> dev_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/dev");
  if (dir == nullptr) {
    if (errno == ENOENT) return names;
    throw std::system_error(errno, std::generic_category(), "reading the directory /dev");
  }
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// A sysfs attribute's first line, trailing blanks and line ends removed; empty when missing.
std::string sys_attribute(const fs::path& file) {
  // A file that cannot be opened needs no check: getline then fails and line stays empty.
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Empty parts leave no double blank: "A", "" and "C" give "A C".
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!part.empty()) text += (text.empty() ? "" : " ") + part;
  }
  return text;
}

// The port's identity from sysfs: a ttyUSB sits under its USB interface, a ttyACM's device is
// the interface; either interface's parent is the USB device with its ids.
SerialPort identify(const std::string& name) {
  // Starts as "n/a" in both texts, and stays so when sysfs has no device behind the name.
  SerialPort port{"/dev/" + name, "n/a", "n/a"};
  std::error_code error;
  const fs::path device = fs::canonical("/sys/class/tty/" + name + "/device", error);
  if (error) return port;
  const bool usb_tty = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
  // A ttyUSB0 whose device resolves to .../1-2/1-2:1.0/ttyUSB0 goes up two levels to 1-2; a
  // ttyACM0 resolves to .../1-2/1-2:1.0 and goes up one.
  const fs::path usb = (name.rfind("ttyUSB", 0) == 0 ? device.parent_path() : device).parent_path();
  const std::string vendor = sys_attribute(usb / "idVendor");
  const std::string product = sys_attribute(usb / "idProduct");
  // Only the two USB name forms may take USB ids; another port gets the text of its "id"
  // attribute, if it has one, and keeps "n/a" as description.
  if (!usb_tty || vendor.empty() || product.empty()) {
    const std::string id = sys_attribute(device / "id");
    if (!id.empty()) port.hardware_id = id;
    return port;
  }
  const std::string serial = sys_attribute(usb / "serial");
  port.description =
      joined({sys_attribute(usb / "manufacturer"), sys_attribute(usb / "product"), serial});
  if (port.description.empty()) port.description = name;
  // Gives "USB VID:PID=067b:2303 SNR=A1"; is_supported_terminal compares the part up to the
  // product id.
  port.hardware_id =
      "USB VID:PID=" + vendor + ":" + product + " " + (serial.empty() ? "" : "SNR=" + serial);
  return port;
}

}  // namespace

// The pattern decides the order first and the name second, so every ttyACM comes before any
// ttyUSB. Names compare as text, which puts ttyUSB10 before ttyUSB2. No name fits two patterns
// ("tty.*" needs a real dot), so no port is listed twice.
std::vector<SerialPort> serial_ports() {
  const std::vector<std::string> names = dev_names();
  std::vector<SerialPort> ports;
  for (const char* pattern : PATTERNS) {
    std::vector<std::string> matching;
    std::copy_if(
        names.begin(), names.end(), std::back_inserter(matching),
        [&](const std::string& n) { return ::fnmatch(pattern, n.c_str(), FNM_PERIOD) == 0; });
    std::sort(matching.begin(), matching.end());
    for (const std::string& name : matching) ports.push_back(identify(name));
  }
  return ports;
}

// A prefix test, since a serial number may follow the ids. It is case-sensitive and expects
// lower-case hex digits.
bool is_supported_terminal(const SerialPort& port) {
  return std::any_of(std::begin(SUPPORTED), std::end(SUPPORTED), [&](const char* ids) {
    return port.hardware_id.rfind(std::string("USB VID:PID=") + ids, 0) == 0;
  });
}

std::string supported_identities() {
  std::string text;
  for (const char* ids : SUPPORTED) text += (text.empty() ? "" : ", ") + std::string(ids);
  return text;
}

bool library_accepts_address(const std::string& address) {
  static const std::regex v4(
      R"((([01]?\d\d?|2[0-4]\d|25[0-5])\.){3}([01]?\d\d?|2[0-4]\d|25[0-5]))");
  static const std::regex v6(R"(([0-9a-f]{1,4}:){7}[0-9a-f]{1,4})");
  return std::regex_match(address, v4) || std::regex_match(address, v6);
}

}  // namespace qov_cli
