/*
 * Builds a private mount namespace with an empty /sys and /dev, where a simulated terminal can be
 * bound to USB_PORT and removed again. enter_usb_namespace has to succeed before plug_usb_terminal
 * or unplug_usb_terminal runs, or those would act on the host's own /dev. The functions that can
 * fail return text naming the failed step, and an empty string on success.
 */
#include "usb_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "serial/device_tree.h"

namespace qov_test {

namespace fs = std::filesystem;

namespace {
std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}
}  // namespace

std::string enter_usb_namespace() {
  if (::geteuid() != 0) return "needs root for a mount namespace";
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  // Where / is a shared mount, the mounts below would otherwise propagate back to the host.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private");
  if (::mount("tmpfs", "/sys", "tmpfs", 0, "mode=755") != 0) return failed("mount /sys");
  fs::create_directories("/sys/.park/pts");
  std::ofstream("/sys/.park/null").close();
  // The tmpfs mounted on /dev hides the real entries, so bind mounts keep them reachable under
  // /sys meanwhile.
  if (::mount("/dev/pts", "/sys/.park/pts", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount("/dev/null", "/sys/.park/null", nullptr, MS_BIND, nullptr) != 0) {
    return failed("park /dev/pts and /dev/null");
  }
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return failed("mount /dev");
  fs::create_directories("/dev/pts");
  std::ofstream("/dev/null").close();
  if (::mount("/sys/.park/pts", "/dev/pts", nullptr, MS_MOVE, nullptr) != 0 ||
      ::mount("/sys/.park/null", "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
    return failed("restore /dev/pts and /dev/null");
  }
  ::umount2("/sys/.park/null", MNT_DETACH);
  fs::remove_all("/sys/.park");
  if (::mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2)) != 0 &&
      ::symlink("pts/ptmx", "/dev/ptmx") != 0) {
    return failed("ptmx");
  }
  DeviceTree("").add_usb_serial("ttyUSB0", "1-1",
                                {"067b", "2303", "A1", "Prolific", "USB-Serial Controller"});
  return "";
}

std::string plug_usb_terminal(const std::string& line) {
  // A bind mount needs an existing target; an empty file will do.
  std::ofstream(USB_PORT).close();
  if (::mount(line.c_str(), USB_PORT, nullptr, MS_BIND, nullptr) != 0) return failed("bind");
  return "";
}

void unplug_usb_terminal() {
  ::umount2(USB_PORT, MNT_DETACH);
  ::unlink(USB_PORT);
}

}  // namespace qov_test
