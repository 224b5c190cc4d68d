// The host program that serial --run starts: a child process that shares the simulator's
// namespaces and standard streams.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qov_sim {

class CommandChild {
 public:
  CommandChild() = default;
  CommandChild(const CommandChild&) = delete;
  CommandChild& operator=(const CommandChild&) = delete;

  // Ends a child still running (SIGTERM, then SIGKILL) and reaps it.
  ~CommandChild();

  // Starts argv, looked up on PATH; returns what failed, empty on success.
  std::string start(const std::vector<std::string>& argv);

  // The status a shell would give for a start that failed: 127 not found, 126 not runnable.
  int start_failure_status() const { return start_errno == ENOENT ? 127 : 126; }

  // Blocks until the child has ended; its exit status, or 128 + the signal that ended it.
  int wait();

  // Reaps the child if it has ended, without blocking; true once it has.
  bool ended();

  // Sends sig to the child while it runs.
  void signal(int sig) const;

 private:
  pid_t pid = -1;
  int start_errno = 0;
  bool reaped = false;
  int status = 0;
};

}  // namespace qov_sim
