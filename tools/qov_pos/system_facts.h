// What qov-pos doctor reads about this machine: processes, their open files and locks, their
// listening sockets, and the output of a system tool. Everything comes from /proc as this user
// may read it; what it may not read is left out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qov_cli {

// A process, by pid and command name.
struct ProcessRef {
  pid_t pid;
  std::string command;
};

// The command name of pid, or "?" when it cannot be read.
std::string command_of(pid_t pid);

// Other processes with a descriptor open on the file (st_dev, st_ino), where readable.
std::vector<ProcessRef> processes_holding(dev_t device, ino_t inode);

// Processes holding a lock on the file (st_dev, st_ino), from /proc/locks.
std::vector<ProcessRef> processes_locking(dev_t device, ino_t inode);

// Processes whose command name is name.
std::vector<ProcessRef> processes_named(const std::string& name);

// Processes with a TCP socket listening on port (IPv4 or IPv6) in this network namespace.
std::vector<ProcessRef> tcp_listeners(int port);

// Runs the first of candidates that exists with args, for at most limit; its standard output
// when it ran and exited 0, nothing otherwise.
std::optional<std::string> run_tool(const std::vector<std::string>& candidates,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit);

// "pid 1234 (minicom), pid 99 (screen)".
std::string describe(const std::vector<ProcessRef>& processes);

}  // namespace qov_cli
