#include "util/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

namespace qov_sys {

namespace fault {

std::atomic<bool> g_armed{false};

namespace {
std::mutex g_plan_mutex;
Plan g_plan;
long g_count = 0;                // points met since arm()
long g_named = 0;                // points of the plan's call met since arm()
bool g_struck = false;           // the plan's point has been met
std::vector<const char*> g_met;  // the calls of the points met, in order, up to MET_KEPT
constexpr size_t MET_KEPT = 100000;
thread_local int t_unseen = 0;  // how many Unseen scopes this thread is in

// Whether a point of call is the plan's target, counting it.
bool is_target(const char* call) {
  if (g_plan.call != nullptr && std::strcmp(call, g_plan.call) != 0) return false;
  return ++g_named == g_plan.nth;
}
}  // namespace

void arm(const Plan& plan) {
  std::lock_guard<std::mutex> lock(g_plan_mutex);
  g_plan = plan;
  g_count = 0;
  g_named = 0;
  g_struck = false;
  g_met.clear();
  g_armed.store(true);
}

long disarm() {
  std::lock_guard<std::mutex> lock(g_plan_mutex);
  g_armed.store(false);
  return g_count;
}

std::vector<std::string> met() {
  std::lock_guard<std::mutex> lock(g_plan_mutex);
  return std::vector<std::string>(g_met.begin(), g_met.end());
}

Unseen::Unseen() {
  ++t_unseen;
}

Unseen::~Unseen() {
  --t_unseen;
}

int take(const char* call) {
  if (t_unseen > 0) return 0;
  std::lock_guard<std::mutex> lock(g_plan_mutex);
  if (!g_armed.load()) return 0;
  ++g_count;
  if (g_met.size() < MET_KEPT) g_met.push_back(call);
  if (g_plan.nth == 0) return 0;
  const bool again = g_plan.from_then_on && (g_plan.one_byte || g_plan.error != EINTR);
  const bool target = !g_struck && is_target(call);
  if (!target && !(again && g_struck)) return 0;
  g_struck = true;
  return g_plan.one_byte ? ONE_BYTE : g_plan.error;
}

void thread_start() {
  const int error = next_failure("thread");
  if (error != 0 && error != EINTR) {  // no signal stops a thread from starting
    throw std::system_error(EAGAIN, std::generic_category(), "thread start");
  }
}

}  // namespace fault

std::string error_text(int error_number) {
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not live in buffer.
  return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

Deadline Deadline::after(std::chrono::milliseconds budget) {
  return Deadline(clock::now() + budget, false);
}

Deadline Deadline::never() {
  return Deadline(clock::time_point::max(), true);
}

bool Deadline::expired() const {
  return !forever_ && clock::now() >= at_;
}

int Deadline::remaining_ms() const {
  if (forever_) return -1;
  const auto left = at_ - clock::now();
  if (left <= clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

int wait_fd(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int injected = fault::next_failure("poll");
    if (injected != 0) errno = injected;
    const int ready = injected != 0 ? -1 : ::poll(&entry, 1, deadline.remaining_ms());
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int reset_fd(int fd) {
  // No lingering: the close sends a reset, so the peer never reads the end of a stream.
  const linger abort_on_close{1, 0};
  const int option = retry_eintr("setsockopt", [&] {
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  });
  const int option_error = errno;
  const int closed = close_fd(fd);
  if (option != 0) errno = option_error;
  return option != 0 ? option : closed;
}

int close_fd(int fd) {
  // An injected failure still closes: on Linux the descriptor is gone whatever close says.
  const int injected = fault::next_failure("close");
  const int result = ::close(fd);
  if (injected != 0 && injected != EINTR) {
    errno = injected;
    return -1;
  }
  if (result == -1 && errno == EINTR) return 0;
  return result;
}

namespace {

// A stop for the blocking forms, which only the system's own limits end.
const std::atomic<bool> NEVER_STOPPED{false};
constexpr std::chrono::milliseconds BLOCKING_SLICE = std::chrono::hours(1);

// Waits until fd reports events, slice by slice, looking at stop between slices; the revents,
// or -1 with errno (ECANCELED once stop is up).
int wait_watched(int fd, short events, const std::atomic<bool>& stop,
                 std::chrono::milliseconds slice) {
  for (;;) {
    if (stop.load()) {
      errno = ECANCELED;
      return -1;
    }
    const int ready = wait_fd(fd, events, Deadline::after(slice));
    if (ready != 0) return ready;
  }
}

}  // namespace

int connect_watched(int fd, const sockaddr* address, socklen_t length,
                    const std::atomic<bool>& stop, std::chrono::milliseconds slice) {
  // An injected EINTR lets the call through: a real one means the connection goes on.
  const int injected = fault::next_failure("connect");
  if (injected != 0 && injected != EINTR) {
    errno = injected;
    return -1;
  }
  if (::connect(fd, address, length) == 0) return 0;
  // After EINTR the connection goes on just as after EINPROGRESS; restarting would say EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) return -1;
  if (wait_watched(fd, POLLOUT, stop, slice) < 0) return -1;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

int connect_fd(int fd, const sockaddr* address, socklen_t length) {
  return connect_watched(fd, address, length, NEVER_STOPPED, BLOCKING_SLICE);
}

ssize_t send_all_watched(int fd, const void* data, size_t length, int flags,
                         const std::atomic<bool>& stop, std::chrono::milliseconds slice) {
  const char* bytes = static_cast<const char*>(data);
  size_t total = 0;
  do {
    const ssize_t sent = retry_transfer(
        "send", [&](size_t size) { return ::send(fd, bytes + total, size, flags); },
        length - total);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_watched(fd, POLLOUT, stop, slice) < 0) return -1;
      continue;
    }
    if (sent <= 0) return sent;
    total += static_cast<size_t>(sent);
  } while (total < length);
  return static_cast<ssize_t>(total);
}

ssize_t send_all(int fd, const void* data, size_t length, int flags) {
  return send_all_watched(fd, data, length, flags, NEVER_STOPPED, BLOCKING_SLICE);
}

UniqueFd open_file(const char* path, int flags, mode_t mode) {
  return UniqueFd(retry_eintr("open", [&] { return ::open(path, flags | O_CLOEXEC, mode); }));
}

bool is_regular_file(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

ssize_t write_all(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  size_t total = 0;
  while (total < length) {
    const ssize_t written = retry_transfer(
        "write", [&](size_t size) { return ::write(fd, bytes + total, size); }, length - total);
    if (written <= 0) return -1;  // 0 would mean no progress: give up rather than spin
    total += static_cast<size_t>(written);
  }
  return static_cast<ssize_t>(total);
}

int make_directory(const char* path, mode_t mode) {
  return retry_eintr("mkdir", [&] { return ::mkdir(path, mode); });
}

namespace {

// Reads the names left in dir into names, without "." and ".."; 0 at the directory's end, or the
// errno of the read that failed.
int read_names(DIR* dir, std::vector<std::string>& names) {
  for (;;) {
    // readdir returns null both at the end and on failure: only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) return errno;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
}

}  // namespace

int directory_names(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  // The whole listing is one fault point, a failed read, however many entries it holds.
  const int injected = fault::next_failure("readdir");
  if (injected != 0 && injected != EINTR) {
    errno = injected;
    return -1;
  }
  int error = 0;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return -1;
    error = read_names(dir.get(), names);
  }
  errno = error;  // as the read left it, whatever closedir did
  return error == 0 ? 0 : -1;
}

void secure_wipe(void* data, size_t size) {
  ::explicit_bzero(data, size);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close_fd(fd_);
  fd_ = fd;
}

}  // namespace qov_sys
