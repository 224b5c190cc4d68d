// Port discovery: device files by name pattern, identities from the sysfs tree.
#include <errno.h>
#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "serial/serial.h"
#include "serial/system_root.h"

namespace fs = std::filesystem;

namespace serial {

namespace detail {

namespace {
std::mutex g_root_mutex;
std::string g_root;
}  // namespace

void set_system_root(std::string root) {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  g_root = std::move(root);
}

std::string system_root() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  return g_root;
}

}  // namespace detail

namespace {

constexpr const char* PATTERNS[] = {"ttyACM*", "ttyS*", "ttyUSB*", "tty.*", "cu.*", "rfcomm*"};
constexpr const char* NONE = "n/a";

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The names in dev. A dev that does not exist holds no ports; one that cannot be read throws an
// IOException, since a list cut short would read as "no such device".
std::vector<std::string> device_names(const fs::path& dev) {
  std::vector<std::string> names;
  if (qov_sys::directory_names(dev.string(), names) != 0) {
    const int error = errno;
    if (error != ENOENT) throw IOException("reading the directory " + dev.string(), error);
  }
  return names;
}

// The paths among names (the files in dev) that match pattern, sorted.
std::vector<std::string> matching_files(const fs::path& dev, const std::vector<std::string>& names,
                                        const char* pattern) {
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    if (::fnmatch(pattern, name.c_str(), FNM_PERIOD) == 0) paths.push_back((dev / name).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The first line of a sysfs attribute without its line end; empty when it is missing.
std::string attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

// The device behind a tty, as sysfs links it, fully resolved.
std::optional<fs::path> tty_device(const fs::path& sys, const std::string& name) {
  std::error_code error;
  const fs::path device = fs::canonical(sys / "class" / "tty" / name / "device", error);
  if (error) return std::nullopt;
  return device;
}

// The USB device of a ttyUSB or ttyACM tty: a usb-serial port sits under its USB interface,
// a cdc-acm tty's device is the interface itself, and the interface's parent is the device.
std::optional<fs::path> usb_device(const fs::path& sys, const std::string& name) {
  const std::optional<fs::path> device = tty_device(sys, name);
  if (!device) return std::nullopt;
  const fs::path interface = starts_with(name, "ttyUSB") ? device->parent_path() : *device;
  const fs::path usb = interface.parent_path();
  if (attribute(usb / "idVendor").empty() || attribute(usb / "idProduct").empty()) {
    return std::nullopt;
  }
  return usb;
}

std::string join_present(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return joined;
}

PortInfo describe_usb(std::string path, const std::string& name, const fs::path& usb) {
  const std::string serial_number = attribute(usb / "serial");
  PortInfo info;
  info.port = std::move(path);
  info.description =
      join_present({attribute(usb / "manufacturer"), attribute(usb / "product"), serial_number});
  if (info.description.empty()) info.description = name;
  info.hardware_id = "USB VID:PID=" + attribute(usb / "idVendor") + ":" +
                     attribute(usb / "idProduct") + " " +
                     (serial_number.empty() ? std::string() : "SNR=" + serial_number);
  return info;
}

// Any other port: the identification the kernel gives its device (a PNP id such as PNP0501),
// or "n/a".
PortInfo describe_other(std::string path, const fs::path& sys, const std::string& name) {
  PortInfo info{std::move(path), NONE, NONE};
  if (const std::optional<fs::path> device = tty_device(sys, name)) {
    const std::string id = attribute(*device / "id");
    if (!id.empty()) info.hardware_id = id;
  }
  return info;
}

PortInfo describe(std::string path, const fs::path& sys) {
  const std::string name = fs::path(path).filename().string();
  if (starts_with(name, "ttyUSB") || starts_with(name, "ttyACM")) {
    if (const std::optional<fs::path> usb = usb_device(sys, name)) {
      return describe_usb(std::move(path), name, *usb);
    }
  }
  return describe_other(std::move(path), sys, name);
}

}  // namespace

std::vector<PortInfo> list_ports() {
  std::vector<PortInfo> ports;
  try {
    const std::string root = detail::system_root();
    const fs::path dev = root + "/dev";
    const fs::path sys = root + "/sys";
    const std::vector<std::string> names = device_names(dev);
    for (const char* pattern : PATTERNS) {
      for (std::string& path : matching_files(dev, names, pattern)) {
        ports.push_back(describe(std::move(path), sys));
      }
    }
  } catch (const std::bad_alloc&) {
    throw;  // a list cut short by want of memory would read as "no such device"
  } catch (const IOException&) {
    throw;
  } catch (const std::exception&) {
    // what was found so far is the list
  }
  return ports;
}

}  // namespace serial
