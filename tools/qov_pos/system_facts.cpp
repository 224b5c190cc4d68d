/*
 * Answers questions about the running system from /proc: which processes hold or lock a file, bear
 * a name or listen on a TCP port; it also runs an external tool under a time limit. The process
 * queries return pid and command name, which describe turns into text for a message. Searches by
 * descriptor share one walk over each process's fd directory and differ only in the test they pass
 * to it. What cannot be read is passed over without an error, so an empty result means that
 * nothing was found with the rights this process has.
 */
#include "system_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "util/posix.h"

namespace qov_cli {

namespace {

// The numeric entries of a /proc directory (pids, or descriptor numbers).
std::vector<long> numeric_entries(const std::string& directory) {
  // A directory that cannot be opened gives an empty list: a process may end during the walk, or
  // its descriptors may be closed to this user.
  std::vector<long> numbers;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    // Keeps only names that are numbers to the end, which drops ".", ".." and entries such as
    // "self".
    if (end != entry->d_name && *end == '\0') numbers.push_back(n);
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The processes other than this one with a descriptor for which matches (given the
// descriptor's path in /proc) is true.
std::vector<ProcessRef> processes_with_descriptor(
    const std::function<bool(const std::string&)>& matches) {
  std::vector<ProcessRef> found;
  const pid_t self = ::getpid();
  for (long pid : numeric_entries("/proc")) {
    if (pid == self) continue;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (long fd : numeric_entries(fds)) {
      if (!matches(fds + "/" + std::to_string(fd))) continue;
      found.push_back({static_cast<pid_t>(pid), command_of(static_cast<pid_t>(pid))});
      // One matching descriptor is enough, so a process that has the file open twice is listed
      // once.
      break;
    }
  }
  return found;
}

std::string read_link(const std::string& path) {
  char target[256];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  // readlink writes no terminating NUL, so the text is built from the length it returns.
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The inodes of the TCP sockets listening on port in one of /proc/net/tcp and tcp6.
void listening_inodes(const std::string& table, int port, std::set<std::string>& inodes) {
  // A table that does not exist, such as tcp6 on a system without IPv6, adds nothing, because the
  // reads simply fail.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
    // The port is the hexadecimal part after the last colon: "0100007F:232D" is port 9005, as
    // 0x232D is 9005.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
  }
}

}  // namespace

// A process that has ended in the meantime yields "?", so callers can list it without a special
// case.
std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string command;
  if (!std::getline(in, command) || command.empty()) return "?";
  return command;
}

// stat follows the descriptor's link to the open file itself, and device plus inode identify it,
// so a process that opened it under another path is found too.
std::vector<ProcessRef> processes_holding(dev_t device, ino_t inode) {
  return processes_with_descriptor([&](const std::string& fd) {
    struct stat target {};
    return ::stat(fd.c_str(), &target) == 0 && target.st_dev == device && target.st_ino == inode;
  });
}

std::vector<ProcessRef> processes_locking(dev_t device, ino_t inode) {
  // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiting locks carry "->" and hold none.
  std::ifstream in("/proc/locks");
  std::vector<ProcessRef> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, pid, file;
    fields >> id >> kind;
    // The arrow takes the place of the lock kind and moves the later fields by one, so it is
    // tested before they are read.
    if (kind == "->") continue;
    fields >> advisory >> mode >> pid >> file;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long number = 0;
    // Major and minor are hexadecimal, the inode is decimal: "fd:01:5678" is device 253:1, inode
    // 5678. An entry of another form is passed over.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &number) != 3) {
      continue;
    }
    if (::makedev(major_number, minor_number) != device || number != inode) continue;
    const pid_t holder = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    found.push_back({holder, command_of(holder)});
  }
  return found;
}

// Compares with the kernel's command name, which holds at most 15 characters for a program; a
// longer name is cut there and would not match.
std::vector<ProcessRef> processes_named(const std::string& name) {
  std::vector<ProcessRef> found;
  for (long pid : numeric_entries("/proc")) {
    if (command_of(static_cast<pid_t>(pid)) == name)
      found.push_back({static_cast<pid_t>(pid), name});
  }
  return found;
}

// Works in two steps, as the tables name a socket's inode but not its owner: first the inodes
// listening on port, then the processes with a descriptor on one of them. Without an inode the
// costly walk is skipped.
std::vector<ProcessRef> tcp_listeners(int port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return {};
  return processes_with_descriptor([&](const std::string& fd) {
    const std::string target = read_link(fd);
    // "socket:[12345]" has 14 characters; dropping the 8 in front and the closing bracket leaves
    // the 5 digits "12345".
    return target.rfind("socket:[", 0) == 0 &&
           inodes.count(target.substr(8, target.size() - 9)) != 0;
  });
}

// Runs the first candidate that is executable and returns its standard output. Nothing is returned
// when none can be run, when the limit passes, or when the tool ends by a signal or with a nonzero
// status.
std::optional<std::string> run_tool(const std::vector<std::string>& candidates,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  const auto found = std::find_if(candidates.begin(), candidates.end(), [](const std::string& p) {
    return ::access(p.c_str(), X_OK) == 0;
  });
  if (found == candidates.end()) return std::nullopt;
  // Built before the fork, so that the child has little to do but exec. The pointers refer to the
  // caller's strings, which outlive the call.
  std::vector<char*> argv{const_cast<char*>(found->c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  qov_sys::UniqueFd output(pipe_ends[0]), input(pipe_ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(input.get(), STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent must give up its own write end; while it stays open, the read below would not see
  // the end of the output.
  input.reset();
  std::string text;
  // One deadline for the whole output, so a tool that keeps writing slowly cannot extend it.
  const auto deadline = qov_sys::Deadline::after(limit);
  for (;;) {
    // The kill makes the exit status below a signal's, so output that was cut short is dropped and
    // not returned as complete.
    if (qov_sys::wait_fd(output.get(), POLLIN, deadline) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t n =
        qov_sys::retry_eintr("read", [&] { return ::read(output.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  // Collects the child on each way out of the loop, since it would otherwise stay behind as a
  // zombie.
  qov_sys::retry_eintr("waitpid", [&] { return ::waitpid(pid, &status, 0); });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::string describe(const std::vector<ProcessRef>& processes) {
  std::string text;
  for (const ProcessRef& process : processes) {
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(process.pid) + " (" + process.command + ")";
  }
  return text;
}

}  // namespace qov_cli
