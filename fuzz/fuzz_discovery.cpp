// Discovery over a device tree that the input builds: up to six ports, each a device file of some
// kind and name, linked in sysfs the way a usb-serial port, a cdc-acm port or a plain serial port
// is, or by a link that dangles or loops, with attribute files (idVendor, idProduct, serial,
// manufacturer, product, id) of any content, some of them directories instead of files.
//
// The listing must name every device file that matches a pattern, grouped in pattern order and
// sorted in each group, and describe each as the rules say: a USB port whose device has both ids
// gets "USB VID:PID=<vendor>:<product> " and "SNR=<serial>" when there is one, and a description
// of its manufacturer, product and serial number or else its name; any other port gets its
// device's id, or "n/a". An attribute counts up to its first line end, without trailing line ends
// and blanks.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "serial/system_root.h"
#include "usb/qov_pos_usb.h"

using namespace qov_fuzz;
namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_PORTS = 6;
constexpr size_t MAX_ATTRIBUTE = 48;
constexpr const char* NAME_CHARACTERS = "0123456789abcXYZ._-";

// The name prefixes in the order discovery lists them, and one that no pattern matches.
const std::string GROUPS[] = {"ttyACM", "ttyS", "ttyUSB", "tty.", "cu.", "rfcomm", "ttyX"};
constexpr size_t LISTED_GROUPS = 6;

enum class Layout { none, usb_serial, cdc_acm, plain, dangling, loop, class_loop };
enum class DeviceFile { empty_file, directory, dangling_link, link_to_directory };

const char* const USB_ATTRIBUTES[] = {"idVendor", "idProduct", "serial", "manufacturer", "product"};

struct Attribute {
  bool present = false;
  bool directory = false;  // a directory stands where the file should
  std::string content;
};

struct Port {
  std::string name;
  size_t group = 0;
  DeviceFile device_file = DeviceFile::empty_file;
  Layout layout = Layout::none;
  Attribute usb[5];  // in the order of USB_ATTRIBUTES
  Attribute id;
};

std::string root_of_run;

Attribute parse_attribute(Input& input) {
  Attribute attribute;
  const uint8_t flags = input.byte();
  attribute.present = flags & 0x01;
  attribute.directory = (flags & 0x06) == 0x06;
  attribute.content = input.bytes(std::min<size_t>(MAX_ATTRIBUTE, flags >> 3));
  return attribute;
}

Port parse_port(Input& input) {
  Port port;
  const uint8_t kind = input.byte();
  port.group = kind % 7;
  port.device_file = static_cast<DeviceFile>((kind >> 3) % 4);
  port.layout = static_cast<Layout>((kind >> 5) % 7);
  port.name = GROUPS[port.group];
  const uint8_t suffix = input.byte();
  for (int i = 0; i < 1 + suffix % 3; ++i) {
    port.name += NAME_CHARACTERS[input.byte() % (sizeof "0123456789abcXYZ._-" - 1)];
  }
  for (Attribute& attribute : port.usb) attribute = parse_attribute(input);
  port.id = parse_attribute(input);
  return port;
}

// An attribute as discovery reads it: up to the first line end, without trailing line ends
// and blanks; empty when it is missing or not a file.
std::string read_as_discovery(const Attribute& attribute) {
  if (!attribute.present || attribute.directory) return std::string();
  std::string line = attribute.content.substr(0, attribute.content.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

void write_attribute(const fs::path& directory, const char* name, const Attribute& attribute) {
  if (!attribute.present) return;
  if (attribute.directory) {
    fs::create_directories(directory / name);
    return;
  }
  std::ofstream(directory / name, std::ios::binary) << attribute.content;
}

// Lays out one port as the kernel would, each on a USB device or platform device of its own.
void build(const fs::path& root, const Port& port, size_t index) {
  const fs::path sys = root / "sys";
  const fs::path dev_file = root / "dev" / port.name;
  switch (port.device_file) {
    case DeviceFile::empty_file:
      std::ofstream(dev_file).close();
      break;
    case DeviceFile::directory:
      fs::create_directories(dev_file);
      break;
    case DeviceFile::dangling_link:
      fs::create_symlink("missing", dev_file);
      break;
    case DeviceFile::link_to_directory:
      fs::create_symlink("../sys/class", dev_file);
      break;
  }

  const fs::path class_link = sys / "class" / "tty" / port.name;
  const std::string number = std::to_string(index + 1);
  const std::string usb = "devices/pci0000:00/usb1/1-" + number;
  const std::string interface = usb + "/1-" + number + ":1.0";
  fs::path tty_dir;
  std::string device_target;
  switch (port.layout) {
    case Layout::none:
      return;
    case Layout::usb_serial:
      tty_dir = sys / interface / port.name / "tty" / port.name;
      device_target = "../../../" + port.name;
      break;
    case Layout::cdc_acm:
      tty_dir = sys / interface / "tty" / port.name;
      device_target = "../../../1-" + number + ":1.0";
      break;
    case Layout::plain:
    case Layout::dangling:
    case Layout::loop:
    case Layout::class_loop:
      tty_dir = sys / "devices" / ("platform" + number) / "tty" / port.name;
      device_target = port.layout == Layout::dangling ? "../../gone"
                      : port.layout == Layout::loop   ? "device"
                                                      : "../..";
      break;
  }
  fs::create_directories(tty_dir);
  fs::create_symlink(device_target, tty_dir / "device");
  if (port.layout == Layout::class_loop) {
    fs::create_symlink(port.name, class_link);  // class/tty/<name> points at itself
  } else {
    fs::create_symlink(fs::relative(tty_dir, class_link.parent_path()), class_link);
  }
  if (port.layout == Layout::usb_serial || port.layout == Layout::cdc_acm) {
    for (size_t i = 0; i < 5; ++i) write_attribute(sys / usb, USB_ATTRIBUTES[i], port.usb[i]);
  }
  if (port.layout == Layout::plain) {
    write_attribute(sys / "devices" / ("platform" + number), "id", port.id);
  }
}

// What the rules say discovery reports for the port.
serial::PortInfo expected_info(const fs::path& root, const Port& port) {
  serial::PortInfo info{(root / "dev" / port.name).string(), "n/a", "n/a"};
  // The USB device is found where the kernel puts it for that kind of tty.
  const bool usb_layout = (port.group == 2 && port.layout == Layout::usb_serial) ||
                          (port.group == 0 && port.layout == Layout::cdc_acm);
  if (usb_layout) {
    const std::string vendor = read_as_discovery(port.usb[0]);
    const std::string product_id = read_as_discovery(port.usb[1]);
    if (!vendor.empty() && !product_id.empty()) {
      const std::string serial_number = read_as_discovery(port.usb[2]);
      info.hardware_id = "USB VID:PID=" + vendor + ":" + product_id + " " +
                         (serial_number.empty() ? "" : "SNR=" + serial_number);
      std::string description;
      for (const std::string& part :
           {read_as_discovery(port.usb[3]), read_as_discovery(port.usb[4]), serial_number}) {
        if (part.empty()) continue;
        description += (description.empty() ? "" : " ") + part;
      }
      info.description = description.empty() ? port.name : description;
      return info;
    }
  }
  if (port.layout == Layout::plain && !read_as_discovery(port.id).empty()) {
    info.hardware_id = read_as_discovery(port.id);
  }
  return info;
}

std::string shown(const serial::PortInfo& info) {
  return "{" + qov_fuzz::shown(info.port) + ", " + qov_fuzz::shown(info.description) + ", " +
         qov_fuzz::shown(info.hardware_id) + "}";
}

bool same(const serial::PortInfo& a, const serial::PortInfo& b) {
  return a.port == b.port && a.description == b.description && a.hardware_id == b.hardware_id;
}

// True when hardware_id begins with the Linux form of a supported device.
bool supported(const std::string& hardware_id) {
  for (const char* ids : {"067b:2303", "067b:23a3", "05c6:9025", "05c6:90dc", "05c6:90db"}) {
    if (hardware_id.rfind(std::string("USB VID:PID=") + ids, 0) == 0) return true;
  }
  return false;
}

void check_listing(const fs::path& root, const std::vector<Port>& ports) {
  std::vector<serial::PortInfo> expected;
  for (size_t group = 0; group < LISTED_GROUPS; ++group) {
    std::vector<serial::PortInfo> members;
    for (const Port& port : ports) {
      if (port.group == group) members.push_back(expected_info(root, port));
    }
    std::sort(members.begin(), members.end(),
              [](const serial::PortInfo& a, const serial::PortInfo& b) { return a.port < b.port; });
    expected.insert(expected.end(), members.begin(), members.end());
  }
  const std::vector<serial::PortInfo> listed = serial::list_ports();
  check(listed.size() == expected.size(), "listed " + std::to_string(listed.size()) +
                                              " ports instead of " +
                                              std::to_string(expected.size()));
  for (size_t i = 0; i < listed.size(); ++i) {
    check(same(listed[i], expected[i]),
          "port " + std::to_string(i) + " is " + shown(listed[i]) + ", not " + shown(expected[i]));
  }

  // Automatic choice: the first supported port, or nothing.
  serial::PortInfo chosen;
  qov_pos_usb::get_serial_port_info("", chosen);
  const auto first = std::find_if(expected.begin(), expected.end(), [](const serial::PortInfo& p) {
    return supported(p.hardware_id);
  });
  check(first == expected.end() ? chosen.port.empty() : same(chosen, *first),
        "discovery chose " + shown(chosen));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root_of_run = memory_directory("qov-fuzz-sysfs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  std::vector<Port> ports;
  const size_t count = input.byte() % (MAX_PORTS + 1);
  while (ports.size() < count) {
    Port port = parse_port(input);
    const bool taken = std::any_of(ports.begin(), ports.end(),
                                   [&](const Port& other) { return other.name == port.name; });
    if (!taken) ports.push_back(std::move(port));
    if (input.empty()) break;
  }

  const fs::path root = fs::path(root_of_run) / "tree";
  fs::remove_all(root);
  fs::create_directories(root / "dev");
  fs::create_directories(root / "sys" / "class" / "tty");
  for (size_t i = 0; i < ports.size(); ++i) build(root, ports[i], i);
  serial::detail::set_system_root(root.string());
  check_listing(root, ports);
  serial::detail::set_system_root(std::string());
  return 0;
}
