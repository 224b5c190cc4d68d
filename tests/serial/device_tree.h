// A /dev and sysfs tree that discovery reads instead of the system's, for the tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "serial/system_root.h"
#include "usb_namespace/device_tree.h"

namespace qov_test {

using qov_usb_sim::DeviceTree;
using qov_usb_sim::UsbIdentity;

// A device tree in a fresh temporary directory that discovery reads while this object lives.
class FakeSystem : public DeviceTree {
 public:
  FakeSystem() : DeviceTree(make_root()) { serial::detail::set_system_root(root_); }
  ~FakeSystem() {
    serial::detail::set_system_root(std::string());
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

 private:
  static std::string make_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qov-devices-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
};

}  // namespace qov_test
