// A /dev and sysfs tree laid out as the kernel lays out serial ports, for discovery to read.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qov_usb_sim {

// The sysfs attributes of a USB device; an empty one is left out.
struct UsbIdentity {
  std::string vendor;
  std::string product_id;
  std::string serial;
  std::string manufacturer;
  std::string product;
};

// Writes a device tree below root ("" for the real / inside a private mount namespace).
class DeviceTree {
 public:
  explicit DeviceTree(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_directories(root_ + "/sys/class/tty");
  }

  // The path of /dev/name in this tree.
  std::string dev(const std::string& name) const { return root_ + "/dev/" + name; }

  // A usb-serial port (ttyUSB) under interface 1.0 of the USB device usb, such as "1-1".
  void add_usb_serial(const std::string& name, const std::string& usb, const UsbIdentity& id) {
    const std::string interface = usb_device(usb, id) + "/" + usb + ":1.0";
    add_tty(name, interface + "/" + name + "/tty/" + name, "../../../" + name);
  }

  // A cdc-acm tty (ttyACM), whose device is interface 1.0 of the USB device usb.
  void add_cdc_acm(const std::string& name, const std::string& usb, const UsbIdentity& id) {
    const std::string interface = usb_device(usb, id) + "/" + usb + ":1.0";
    add_tty(name, interface + "/tty/" + name, "../../../" + usb + ":1.0");
  }

  // A tty whose device has no USB parent, with the kernel's identification text when given.
  void add_plain_serial(const std::string& name, const std::string& device, const std::string& id) {
    const std::string device_dir = "devices/pnp0/" + device;
    std::filesystem::create_directories(sys(device_dir));
    if (!id.empty()) write(sys(device_dir + "/id"), id);
    add_tty(name, device_dir + "/tty/" + name, "../../../" + device);
  }

  // /dev/name: a link to target, or an empty file when there is no target.
  void add_device_file(const std::string& name, const std::string& target = std::string()) {
    if (target.empty()) {
      write(dev(name), "");
    } else {
      std::filesystem::create_symlink(target, dev(name));
    }
  }

 protected:
  std::string root_;

 private:
  std::string sys(const std::string& relative) const { return root_ + "/sys/" + relative; }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }

  std::string usb_device(const std::string& usb, const UsbIdentity& id) {
    const std::string dir = "devices/pci0000:00/0000:00:14.0/usb1/" + usb;
    std::filesystem::create_directories(sys(dir));
    const std::pair<const char*, const std::string*> attributes[] = {
        {"idVendor", &id.vendor},
        {"idProduct", &id.product_id},
        {"serial", &id.serial},
        {"manufacturer", &id.manufacturer},
        {"product", &id.product}};
    for (const auto& [file, value] : attributes) {
      if (!value->empty()) write(sys(dir + "/" + file), *value + "\n");
    }
    return dir;
  }

  // The tty's own directory, its device link, and its entry in class/tty.
  void add_tty(const std::string& name, const std::string& tty_dir, const std::string& device) {
    std::filesystem::create_directories(sys(tty_dir));
    std::filesystem::create_symlink(device, sys(tty_dir + "/device"));
    std::filesystem::create_symlink("../../" + tty_dir, sys("class/tty/" + name));
  }
};

}  // namespace qov_usb_sim
