#include "run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/posix.h"

namespace qov_sim {

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<char*>& args, int report_fd) {
  // An ignored signal stays ignored across exec; the host program gets the defaults.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::execvp(args[0], args.data());
  const int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// A child ended by SIGTERM (15) gives 128 + 15 = 143.
int decode(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

std::string CommandChild::start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe: " + qov_sys::error_text(errno);
  qov_sys::UniqueFd read_end(report[0]), write_end(report[1]);
  pid = ::fork();
  if (pid < 0) return "fork: " + qov_sys::error_text(errno);
  if (pid == 0) exec_child(args, write_end.get());
  write_end.reset();
  // The report pipe closes unread when exec succeeds.
  int error = 0;
  const ssize_t n =
      qov_sys::retry_eintr("read", [&] { return ::read(read_end.get(), &error, sizeof error); });
  if (n != static_cast<ssize_t>(sizeof error)) return "";
  start_errno = error;
  wait();
  return "cannot run " + argv.front() + ": " + qov_sys::error_text(error);
}

int CommandChild::wait() {
  if (reaped || pid <= 0) return status;
  int raw = 0;
  if (qov_sys::retry_eintr("waitpid", [&] { return ::waitpid(pid, &raw, 0); }) == pid)
    status = decode(raw);
  reaped = true;
  return status;
}

bool CommandChild::ended() {
  if (reaped || pid <= 0) return true;
  int raw = 0;
  if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
  status = decode(raw);
  reaped = true;
  return true;
}

void CommandChild::signal(int sig) const {
  if (pid > 0 && !reaped) ::kill(pid, sig);
}

CommandChild::~CommandChild() {
  if (pid <= 0 || reaped) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (ended()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int raw = 0;
  qov_sys::retry_eintr("waitpid", [&] { return ::waitpid(pid, &raw, 0); });
}

}  // namespace qov_sim
