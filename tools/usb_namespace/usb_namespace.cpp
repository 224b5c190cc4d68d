/*
 * Moves the calling process into a mount namespace of its own, where fresh tmpfs mounts over /dev
 * and /sys describe one USB serial adapter. The order matters: first the namespace, then private
 * mounts, then /dev and /sys, each step returning what failed or an empty string. Plugging and
 * unplugging come after that and change only the port's entry, while the adapter's identity in
 * /sys stays. Without root a user namespace is needed too, which the kernel grants only to a
 * process with a single thread.
 */
#include "usb_namespace/usb_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "usb_namespace/device_tree.h"
#include "util/posix.h"

namespace qov_usb_sim {

namespace fs = std::filesystem;

namespace {

// Device nodes of the system's /dev that programs expect, bound into the fresh one.
constexpr const char* CARRIED_NODES[] = {"null", "zero", "full", "random", "urandom", "tty"};

constexpr std::pair<const char*, const char*> LINKS[] = {{"fd", "/proc/self/fd"},
                                                         {"stdin", "/proc/self/fd/0"},
                                                         {"stdout", "/proc/self/fd/1"},
                                                         {"stderr", "/proc/self/fd/2"}};

std::string failed(const std::string& what) {
  return what + ": " + qov_sys::error_text(errno);
}

bool write_proc(const char* file, const std::string& text) {
  qov_sys::UniqueFd fd(
      qov_sys::retry_eintr("open", [&] { return ::open(file, O_WRONLY | O_CLOEXEC); }));
  if (!fd) return false;
  const ssize_t n =
      qov_sys::retry_eintr("write", [&] { return ::write(fd.get(), text.data(), text.size()); });
  return n == static_cast<ssize_t>(text.size());
}

// Without root: a user namespace, in which this process keeps its own ids and may mount.
std::string enter_user_namespace() {
  // Read before unshare(): in the new namespace, ids without a mapping show up as the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)") +
           " (this system forbids unprivileged user namespaces: run as root, or allow them, "
           "e.g. sysctl user.max_user_namespaces or kernel.unprivileged_userns_clone)";
  }
  // Older kernels have no setgroups file; the gid map is then allowed without it.
  if (!write_proc("/proc/self/setgroups", "deny") && errno != ENOENT) {
    return failed("write /proc/self/setgroups");
  }
  // Inside id, outside id, count: for uid 1000 this is "1000 1000 1", which maps that one id onto
  // itself.
  if (!write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) {
    return failed("write /proc/self/uid_map");
  }
  // Without privilege the kernel accepts a gid map only once setgroups is denied, so this follows
  // the write above.
  if (!write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return failed("write /proc/self/gid_map");
  }
  return "";
}

// A node of the system's /dev, held open so that it can still be bound once /dev is replaced.
struct CarriedNode {
  std::string name;
  qov_sys::UniqueFd path;
  // Chooses the kind of mount point, since a directory binds only onto a directory and a file onto
  // a file.
  bool directory;
};

std::vector<CarriedNode> hold_system_nodes() {
  std::vector<CarriedNode> held;
  auto hold = [&](const std::string& name, bool directory) {
    const std::string path = "/dev/" + name;
    // O_PATH refers to the node without opening the device behind it, so no read permission on it
    // is needed. A node that cannot be held is left out of the new /dev.
    qov_sys::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (fd) held.push_back({name, std::move(fd), directory});
  };
  for (const char* name : CARRIED_NODES) hold(name, false);
  hold("pts", true);
  return held;
}

std::string bind_into_dev(const CarriedNode& node) {
  const std::string target = "/dev/" + node.name;
  std::error_code error;
  if (node.directory) {
    fs::create_directories(target, error);
  } else {
    std::ofstream(target).close();
  }
  // The name in /dev now leads into the tmpfs, but the descriptor's link still leads to the old
  // node: with null held as descriptor 7, /proc/self/fd/7 is bound onto /dev/null. A mount point
  // that could not be made shows up as a failure of this mount.
  const std::string source = "/proc/self/fd/" + std::to_string(node.path.get());
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failed("bind " + target);
  }
  return "";
}

// A fresh /dev with the usual nodes and links, and the pseudo-terminals of the system.
std::string replace_dev() {
  const std::vector<CarriedNode> held = hold_system_nodes();
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return failed("mount /dev");
  for (const CarriedNode& node : held) {
    if (std::string problem = bind_into_dev(node); !problem.empty()) return problem;
  }
  if (::mkdir("/dev/shm", 0755) != 0 ||
      ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
    return failed("mount /dev/shm");
  }
  for (const auto& [name, target] : LINKS) {
    if (::symlink(target, (std::string("/dev/") + name).c_str()) != 0) {
      return failed(std::string("link /dev/") + name);
    }
  }
  // Only root may make the node (chmod: the umask would keep others out); elsewhere the
  // pseudo-terminals' own multiplexer stands in.
  if (::mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2)) == 0) {
    if (::chmod("/dev/ptmx", 0666) != 0) return failed("chmod /dev/ptmx");
  } else if (::symlink("pts/ptmx", "/dev/ptmx") != 0) {
    return failed("ptmx");
  }
  return "";
}

std::string replace_sys() {
  if (::mount("tmpfs", "/sys", "tmpfs", 0, "mode=755") != 0) return failed("mount /sys");
  try {
    // The empty root makes the paths start at /sys, which must already be the tmpfs.
    // /sys/class/tty/ttyUSB0 links to a directory under 1-1/1-1:1.0/ttyUSB0, so going up from its
    // device link reaches idVendor and the rest in 1-1. No node in /dev is made here.
    DeviceTree("").add_usb_serial("ttyUSB0", "1-1",
                                  {"067b", "2303", "A1", "Prolific", "USB-Serial Controller"});
  } catch (const std::exception& e) {
    return std::string("write the device's identity in /sys: ") + e.what();
  }
  return "";
}

}  // namespace

std::string enter_usb_namespace() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  } else if (std::string problem = enter_user_namespace(); !problem.empty()) {
    return problem;
  }
  // A new mount namespace made by root keeps the sharing of the mounts it copies; without this
  // step, the mounts over /dev and /sys could spread back to the system.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("make the mounts private");
  }
  if (std::string problem = replace_dev(); !problem.empty()) return problem;
  return replace_sys();
}

// The empty file is only a mount point; once line is bound over it, opening the port opens line's
// device. A pseudo-terminal's path under /dev/pts still resolves here when pts was carried over.
std::string plug_usb_terminal(const std::string& line) {
  std::ofstream(USB_PORT).close();
  if (::mount(line.c_str(), USB_PORT, nullptr, MS_BIND, nullptr) != 0) {
    return failed(std::string("bind ") + line + " onto " + USB_PORT);
  }
  return "";
}

// MNT_DETACH takes the port out of view at once even while a program holds it open, and that
// program's descriptor stays valid. The unmount comes first because a file that is a mount point
// here cannot be unlinked.
void unplug_usb_terminal() {
  ::umount2(USB_PORT, MNT_DETACH);
  ::unlink(USB_PORT);
}

}  // namespace qov_usb_sim
