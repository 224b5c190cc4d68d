// Runs a program of the project as a child process, reads its standard output line by line
// under a deadline, and ends it (by its own pid) when the test is done.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qov_test {

class ChildProcess {
 public:
  // Starts argv[0] with argv; stdin_text is written to its standard input, which is then closed.
  // With merge_stderr the child's standard error is read along with its standard output.
  ChildProcess(const std::vector<std::string>& argv, const std::string& stdin_text = "",
               bool merge_stderr = false);

  // Stops the child (SIGTERM, then SIGKILL after a grace period) and reaps it.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output, or nothing when budget passes or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds budget);

  // Reads lines until one contains needle; that line, or nothing when budget passes.
  std::optional<std::string> wait_for(const std::string& needle, std::chrono::milliseconds budget);

  // Every line read so far.
  const std::vector<std::string>& lines() const { return seen; }

  // Sends sig to the child.
  void signal(int sig);

  // Waits for the child to exit within budget; its exit status, or -1 (killed by a signal:
  // 128 + signal number).
  int wait_exit(std::chrono::milliseconds budget);

  // Everything the child wrote to its standard output until it closed it, within budget.
  std::string read_all(std::chrono::milliseconds budget);

 private:
  pid_t pid = -1;
  int output = -1;
  std::string pending;
  std::vector<std::string> seen;
  std::optional<int> status;
};

}  // namespace qov_test
