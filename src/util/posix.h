// The one thin layer between the library and the system calls it waits on: EINTR retried,
// results checked, descriptors owned, deadlines on the steady clock.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace qov_sys {

// Fault injection for the library's own tests: every system call made through this layer, and
// every thread start, is a point named by its call ("bind", "accept4", "thread"…) that an armed
// plan can make fail. Unarmed, a point costs one relaxed load and a predictable branch.
namespace fault {

// What an armed seam does to the calls it meets.
struct Plan {
  long nth = 0;                // the point to fail, counted from 1 since arm(); 0: only count
  bool from_then_on = false;   // fail every later point too, until disarm(); not with EINTR
  int error = EIO;             // errno of a failed call; EINTR makes the caller retry it once
  bool one_byte = false;       // instead of failing, a read or write there moves one byte at most
  const char* call = nullptr;  // when set, nth counts only the points of this call
};

// The verdict of take() for a point whose read or write is to move one byte at most.
constexpr int ONE_BYTE = -1;

// True while a plan is armed.
extern std::atomic<bool> g_armed;

// Arms plan and restarts the count.
void arm(const Plan& plan);

// Lifts the plan; returns how many points were met since arm().
long disarm();

// The calls of the points met since the last arm(), in order.
std::vector<std::string> met();

// Counts one point of call; the errno it is to fail with, ONE_BYTE, or 0 to let it through.
int take(const char* call);

// The verdict for the current point, a call of call: an errno, ONE_BYTE, or 0.
inline int next_verdict(const char* call) {
  return g_armed.load(std::memory_order_relaxed) ? take(call) : 0;
}

// The errno with which the current point, a call of call, is to fail, or 0.
inline int next_failure(const char* call) {
  const int verdict = next_verdict(call);
  return verdict > 0 ? verdict : 0;
}

// A thread start point ("thread"): throws std::system_error (EAGAIN) when the plan fails it.
void thread_start();

// While one lives, the calls of this thread are no points: a test's simulated terminal, in the
// library's process, neither shifts the count nor meets the failures meant for the library.
class Unseen {
 public:
  Unseen();
  ~Unseen();
  Unseen(const Unseen&) = delete;
  Unseen& operator=(const Unseen&) = delete;
};

}  // namespace fault

// Calls fn, a call of call, until it fails with something other than EINTR; returns its last
// result. Each call is a fault point.
template <typename Fn>
auto retry_eintr(const char* call, Fn fn) -> decltype(fn()) {
  decltype(fn()) result;
  do {
    if (const int error = fault::next_failure(call)) {
      errno = error;
      result = -1;
    } else {
      result = fn();
    }
  } while (result == -1 && errno == EINTR);
  return result;
}

// Calls fn(length), a read or write of up to length bytes by call, until it fails with
// something other than EINTR; returns its last result. Each call is a fault point, which may
// also shorten it.
template <typename Fn>
ssize_t retry_transfer(const char* call, Fn fn, size_t length) {
  ssize_t result;
  do {
    const int verdict = fault::next_verdict(call);
    if (verdict > 0) {
      errno = verdict;
      result = -1;
    } else {
      result = fn(verdict == fault::ONE_BYTE && length > 1 ? size_t{1} : length);
    }
  } while (result == -1 && errno == EINTR);
  return result;
}

// Returns strerror's text for an errno value, thread-safely.
std::string error_text(int error_number);

// A point in time on the steady clock by which a wait must end.
class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  // A deadline budget milliseconds from now.
  static Deadline after(std::chrono::milliseconds budget);

  // A deadline that never passes.
  static Deadline never();

  // True once the deadline has passed.
  bool expired() const;

  // Milliseconds left, rounded up, for poll(); 0 once passed, -1 for a deadline that never passes.
  int remaining_ms() const;

 private:
  Deadline(clock::time_point at, bool forever) : at_(at), forever_(forever) {}
  clock::time_point at_;
  bool forever_;
};

// Waits with poll() until fd reports one of events or the deadline passes; the time left is
// recomputed after every interruption. Returns the revents seen (0 on time-out) or -1 with errno.
int wait_fd(int fd, short events, const Deadline& deadline);

// Owns one descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, or -1.
  int get() const { return fd_; }

  // True while a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership and returns the descriptor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Closes fd, ignoring EINTR (on Linux the descriptor is gone even then); returns close's result.
int close_fd(int fd);

// Closes the socket fd with a reset rather than the end of its stream (SO_LINGER 0); closes it
// even when the option cannot be set. Returns 0, or -1 with errno.
int reset_fd(int fd);

// Connects fd as connect_watched does, with nothing but the system's limits to end the wait;
// an interrupted connect is waited for, not restarted. Returns 0, or -1 with errno.
int connect_fd(int fd, const sockaddr* address, socklen_t length);

// Connects the non-blocking socket fd, looking at stop every slice while the connection is
// being made; no deadline but the system's own. Returns 0, or -1 with errno (ECANCELED when stop
// was raised first).
int connect_watched(int fd, const sockaddr* address, socklen_t length,
                    const std::atomic<bool>& stop, std::chrono::milliseconds slice);

// Sends all length bytes on fd, resuming after interruptions and partial sends, looking at stop
// every slice while the socket cannot take more; -1 with ECANCELED when stop was raised first.
ssize_t send_all_watched(int fd, const void* data, size_t length, int flags,
                         const std::atomic<bool>& stop, std::chrono::milliseconds slice);

// Sends all length bytes as send_all_watched does, with nothing to stop it, resuming after
// interruptions and partial sends; returns the bytes sent, or the failing send's result (0 or -1
// with errno). A length of 0 makes one send of nothing.
ssize_t send_all(int fd, const void* data, size_t length, int flags);

// Opens path with flags (close-on-exec always added) and mode for a file it creates; an empty
// UniqueFd with errno on failure.
UniqueFd open_file(const char* path, int flags, mode_t mode);

// True when fd is open on a regular file.
bool is_regular_file(int fd);

// Writes all length bytes, resuming after interruptions and partial writes; returns the bytes
// written, or -1 (with errno, unless a write made no progress).
ssize_t write_all(int fd, const void* data, size_t length);

// Creates the directory path with mode (narrowed by the umask); returns 0, or -1 with errno.
int make_directory(const char* path, mode_t mode);

// Puts the names in the directory path, without "." and "..", into names; returns 0, or -1 with
// errno when the directory cannot be opened or a read of it fails (then names holds what came
// before). Unlike std::filesystem's iterator, a failed allocation here throws std::bad_alloc
// instead of ending the process.
int directory_names(const std::string& path, std::vector<std::string>& names);

// Overwrites size bytes at data with zeros in a way the compiler may not drop as a dead store.
void secure_wipe(void* data, size_t size);

}  // namespace qov_sys
