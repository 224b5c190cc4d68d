/*
 * Starts a program with its standard streams on pipes, reads its output against deadlines and
 * reaps it. The constructor forks and feeds the input before any output is read. read_line alone
 * reads the pipe, keeping bytes past a line end in pending for its next call; wait_for and
 * read_all loop over it. wait_exit sets status when it reaps the child, and from then on the pid
 * is not signalled, since the system may give it to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qov_test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdin_text,
                           bool merge_stderr) {
  int out[2], in[2];
  // The copies dup2 makes lack close-on-exec, so the new program keeps only those. Had it kept
  // in[1], its own standard input would never end.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (merge_stderr) dup2(out[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails, for example on a path that does not exist; wait_exit then
    // gives 127.
    _exit(127);
  }
  // While this process held a write end, read_line could not see the output end.
  close(out[1]);
  close(in[0]);
  output = out[0];
  size_t written = 0;
  while (written < stdin_text.size()) {
    const ssize_t n = write(in[1], stdin_text.data() + written, stdin_text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(in[1]);
}

ChildProcess::~ChildProcess() {
  if (!status && pid > 0) {
    kill(pid, SIGTERM);
    if (wait_exit(std::chrono::milliseconds(3000)) == -1 && !status) {
      kill(pid, SIGKILL);
      int raw = 0;
      waitpid(pid, &raw, 0);
    }
  }
  if (output >= 0) close(output);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // Only the bytes read since the last look can hold the line end: a line of megabytes is not
  // searched again for every 4 KiB of it.
  size_t searched = 0;
  for (;;) {
    // Looked at before the deadline, so a buffered line is returned even when no time is left.
    // With "ab" pending and "c\nd" read, the search starts at 2, finds the end at 3, returns "abc"
    // and keeps "d".
    const size_t end = pending.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      seen.push_back(line);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{output, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = read(output, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    searched = pending.size();
    pending.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> ChildProcess::wait_for(const std::string& needle,
                                                  std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::string ChildProcess::read_all(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::string all;
  while (auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    all += *line + "\n";
  }
  // What is left in pending is a last line without its line end, which read_line does not return.
  return all + pending;
}

void ChildProcess::signal(int sig) {
  if (pid > 0 && !status) kill(pid, sig);
}

int ChildProcess::wait_exit(std::chrono::milliseconds budget) {
  if (status) return *status;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      // An exit with 3 gives 3; a death by SIGKILL gives 128 + 9 = 137. The value is kept because
      // a reaped child cannot be waited for again.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return *status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(10000);
  }
}

}  // namespace qov_test
