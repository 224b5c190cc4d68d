// The shipped library, loaded as a host loads it, against a terminal on /dev/ttyUSB0: inside a
// private mount namespace a pseudo-terminal is bound there and sysfs says it is a supported
// USB device, so discovery and the port run on the real paths, without any test hook.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qov_pos_sdk.h"
#include "serial/device_tree.h"
#include "serial_terminal.h"
#include "util/posix.h"

namespace {

using namespace std::chrono_literals;

const std::string KEY = "shared-library-key";
const std::string REQUEST = "{\"command\":\"sale\",\"amount\":990}";
const std::string REPLY_DATA = "{\"result\":\"approved\"}";

std::wstring wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

std::string narrow(const wchar_t* text) {
  std::string result;
  for (; text != nullptr && *text != L'\0'; ++text) result += static_cast<char>(*text);
  return result;
}

std::string failed(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// In the child: /sys and /dev become fresh tmpfs trees holding only the terminal.
std::string enter_namespace(const std::string& slave_path) {
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private");
  if (::mount("tmpfs", "/sys", "tmpfs", 0, "mode=755") != 0) return failed("mount /sys");
  // The slave must stay reachable once /dev is covered: park it on a file in the new /sys.
  const char* parked = "/sys/.terminal";
  ::close(::open(parked, O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  if (::mount(slave_path.c_str(), parked, nullptr, MS_BIND, nullptr) != 0) return failed("park");
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return failed("mount /dev");
  ::close(::open("/dev/ttyUSB0", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  if (::mount(parked, "/dev/ttyUSB0", nullptr, MS_BIND, nullptr) != 0) return failed("bind");
  if (::umount2(parked, MNT_DETACH) != 0 || ::unlink(parked) != 0) return failed("unpark");
  qov_test::DeviceTree("").add_usb_serial(
      "ttyUSB0", "1-1", {"067b", "2303", "A1", "Prolific", "USB-Serial Controller"});
  return "";
}

// In the child: one exchange that succeeds, then one whose terminal hangs up mid-reply.
std::string drive_library() {
  void* library = ::dlopen(QOV_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return ::dlerror();
  auto find = [&](const char* name) { return ::dlsym(library, name); };
  const auto init =
      reinterpret_cast<decltype(&QOV_InitUsbConnection)>(find("QOV_InitUsbConnection"));
  const auto send = reinterpret_cast<decltype(&QOV_SendDataByUsb)>(find("QOV_SendDataByUsb"));
  const auto wait = reinterpret_cast<decltype(&QOV_WaitForResponse)>(find("QOV_WaitForResponse"));
  const auto code = reinterpret_cast<decltype(&QOV_GetErrorCode)>(find("QOV_GetErrorCode"));
  const auto message =
      reinterpret_cast<decltype(&QOV_GetErrorMessage)>(find("QOV_GetErrorMessage"));
  const auto release =
      reinterpret_cast<decltype(&QOV_ReleaseUsbConnection)>(find("QOV_ReleaseUsbConnection"));
  if (!init || !send || !wait || !code || !message || !release) return "an export is missing";

  const auto outcome = [&](const wchar_t* reply) {
    return "reply \"" + narrow(reply) + "\", code " + std::to_string(code()) + ", message \"" +
           narrow(message()) + "\"";
  };
  if (init(wide(KEY).c_str()) != 0) return "init: " + outcome(L"");
  if (send(wide(REQUEST).c_str(), 5000) != 0) return "first send: " + outcome(L"");
  const wchar_t* reply = wait();
  if (narrow(reply) != REPLY_DATA || code() != 0) return "first exchange: " + outcome(reply);
  if (send(wide(REQUEST).c_str(), 5000) != 0) return "second send: " + outcome(L"");
  reply = wait();
  if (narrow(reply) != "" || code() != 2 || narrow(message()) != "Unable to read data.") {
    return "second exchange: " + outcome(reply);
  }
  release();
  return "";
}

// Reads what the child reports until it closes the pipe, for at most 30 s.
std::string child_report(int fd) {
  std::string report;
  const auto limit = qov_sys::Deadline::after(30s);
  char buffer[512];
  while (qov_sys::wait_fd(fd, POLLIN, limit) > 0) {
    const ssize_t n =
        qov_sys::retry_eintr("read", [&] { return ::read(fd, buffer, sizeof buffer); });
    if (n <= 0) return report;
    report.append(buffer, static_cast<size_t>(n));
  }
  return report + " (no end of report within 30 s)";
}

TEST(UsbSharedLibrary, ExchangesWithATerminalOnTtyUSB0) {
  if (::geteuid() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "needs root for a private mount namespace";
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  qov_sim::SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pty.hang_up();  // the terminal's side belongs to the parent alone
    ::close(report[0]);
    std::string problem = enter_namespace(pty.path());
    if (problem.empty()) problem = drive_library();
    (void)!::write(report[1], problem.data(), problem.size());
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(report[1]);

  const std::string first_request = pty.receive_until_quiet(50ms, 10s);
  pty.send(qov_sim::sign(REPLY_DATA, KEY));
  const std::string second_request = pty.receive_until_quiet(50ms, 10s);
  pty.send("@01");
  std::this_thread::sleep_for(50ms);
  pty.hang_up();

  const std::string problem = child_report(report[0]);
  ::close(report[0]);
  if (!problem.empty()) ::kill(child, SIGKILL);  // our own child, stuck or failed
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(first_request, qov_sim::sign(REQUEST, KEY));
  EXPECT_EQ(second_request, qov_sim::sign(REQUEST, KEY));
}

}  // namespace
