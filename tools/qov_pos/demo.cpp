// qov-pos demo: one signed transaction with a simulated terminal on 127.0.0.1, step by step.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "qov_pos_sdk.h"
#include "text.h"

namespace qov_cli {

namespace {

// How the simulator begins a line that says what went wrong.
const char* const SIMULATOR_SAYS = "qov-terminal-sim: ";

const char* const REQUEST = "{\"type\":\"SALE\",\"amount\":\"12.50\",\"currency\":\"EUR\"}";

// The simulator next to this program, as installed and as built.
std::string simulator_path() {
  // Goes by the path of the running executable, so the simulator is found whatever the current
  // directory or PATH.
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "qov-terminal-sim").string();
}

// Returns what follows the first occurrence of marker, or the whole line without one: "signature:
// ok" with the marker "signature: " gives "ok".
std::string after(const std::string& line, const std::string& marker) {
  const size_t at = line.find(marker);
  return at == std::string::npos ? line : line.substr(at + marker.size());
}

std::string random_key() {
  unsigned char bytes[12];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return "demo-key-0000";
  }
  static const char* hex = "0123456789abcdef";
  std::string key = "demo-";
  for (unsigned char b : bytes) {
    // High half first, so byte 0xA7 becomes "a7"; twelve bytes give 24 digits after "demo-".
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

// The simulator as a child process whose output (standard error too) is read line by line.
class Simulator {
 public:
  // Starts it; returns why it did not start, empty once it listens.
  std::string start(const std::string& key_file) {
    int out[2];
    // O_CLOEXEC closes both original ends when the simulator is executed. The copies made by dup2
    // do not inherit the flag, so its standard output and error stay connected.
    if (pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    const std::string path = simulator_path();
    pid_ = fork();
    if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      execl(path.c_str(), path.c_str(), "ip", "--address", "127.0.0.1", "--key-file",
            key_file.c_str(), "--reply", "approve", "--count", "1", static_cast<char*>(nullptr));
      // Reached only when execl fails. The text goes into the pipe with the prefix in
      // SIMULATOR_SAYS, so the parent picks it up as the complaint and reports it.
      std::fprintf(stderr, "qov-terminal-sim: cannot run %s: %s\n", path.c_str(),
                   std::strerror(errno));
      // _exit keeps the child from flushing stdio buffers and running exit handlers it copied from
      // the parent.
      _exit(127);
    }
    // While the parent held a write end, a simulator that died would never produce an end of file,
    // and start() would wait out its full 5 s.
    close(out[1]);
    output_ = out[0];
    if (line_with("listening", 5000)) return "";
    // Its own words say why, e.g. "bind 127.0.0.1 port 9002: Address already in use".
    return complaint_.empty() ? "it did not say it was listening within 5 s" : complaint_;
  }
  ~Simulator() {
    // The guard matters because pid_ is -1 until a fork succeeds, and kill(-1, ...) would signal
    // every process this user may signal. waitpid then collects the child so that no zombie
    // remains.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) close(output_);
  }
  // The next line containing needle, within budget_ms.
  std::optional<std::string> line_with(const std::string& needle, int budget_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    for (;;) {
      // Takes only complete lines; an unfinished one stays in pending_ until a later read brings
      // its line end.
      for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        // Noted for each line examined, matching or not, so start() can still give the latest
        // reason after its search fails.
        if (line.rfind(SIMULATOR_SAYS, 0) == 0)
          complaint_ = line.substr(std::strlen(SIMULATOR_SAYS));
        if (line.find(needle) != std::string::npos) return line;
      }
      // Worked out again on each pass, so the budget covers the whole search and not each read.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      pollfd entry{output_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the deadline check, which decides whether
      // to stop.
      if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[1024];
      const ssize_t n = read(output_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  std::string complaint_;  // the simulator's own word on why it stopped
};

}  // namespace

namespace {

enum DemoOption { JSON, HELP };
// --json only so that a usage error comes as JSON, like every command's.
const std::vector<qov_tool::OptionRule> DEMO_OPTIONS = {{"json", no_argument, 0, ""},
                                                        {"help", no_argument, 'h', ""}};

}  // namespace

int run_demo(int argc, char** argv) {
  const qov_tool::CommandLine line = qov_tool::read_command_line(argc, argv, DEMO_OPTIONS);
  if (line.has(HELP)) return print_help("demo");
  // Any argument other than a help request is refused, --json included: "demo --json" has argc 2
  // and gets its usage error as JSON.
  if (argc > 1)
    return usage_error("demo takes no arguments, found " + std::string(argv[1]), line.has(JSON));
  char pattern[] = "/tmp/qov-demo-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::cerr << "demo: cannot make a scratch directory\n";
    return EXIT_INTERNAL;
  }
  const std::filesystem::path scratch(pattern);
  const std::string key = random_key();
  const std::string key_file = (scratch / "key").string();
  {
    // The inner block closes the stream, so the key is in the file before the simulator is told to
    // read it.
    std::ofstream out(key_file);
    out << key;
  }
  std::filesystem::permissions(
      key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Stays as it is when the simulator or the connection fails to start; only the branch that sends
  // a request changes it.
  int status = EXIT_INTERNAL;
  {
    // This scope ends the simulator and reaps it before the directory holding its key file is
    // removed.
    Simulator simulator;
    if (const std::string problem = simulator.start(key_file); !problem.empty()) {
      std::cerr << "demo: the simulated terminal did not start: " << problem << "\n";
    } else if (QOV_InitIpConnection(L"127.0.0.1", widen(key).c_str()) != 0) {
      std::cerr << "demo: " << narrow(QOV_GetErrorMessage()) << "\n";
    } else {
      out() << "0. simulated terminal listening on 127.0.0.1 port 9002 (shared key in a file)\n"
            << "1. request:            " << REQUEST << "\n";
      QOV_SendDataByIp(widen(REQUEST).c_str(), 10000);
      const std::string reply = narrow(QOV_WaitForResponse());
      // Read only after the wait for the reply has ended; until then the simulator's lines stay in
      // the pipe. A line that does not come within 2 s is shown as "?".
      const auto wire = simulator.line_with("request from", 2000);
      const auto check = simulator.line_with("signature:", 2000);
      out() << "2. signed on the wire: " << (wire ? after(*wire, ": ") : "?") << "\n"
            << "   terminal's check:   " << (check ? after(*check, "signature: ") : "?") << "\n";
      if (!reply.empty()) {
        out() << "3. reply:              " << reply << "\n"
              << "4. verification:       the reply's checksum matched under the key\n";
        status = EXIT_REPLY;
      } else {
        const int code = QOV_GetErrorCode();
        out() << "3. no reply: error " << code << ": " << narrow(QOV_GetErrorMessage()) << "\n";
        // An empty reply with code 0 means that no error was recorded either, so it gets an exit
        // status of its own; other codes are mapped by exit_status_for().
        status = code == 0 ? EXIT_NO_REPLY : exit_status_for(code);
        if (code == 0) QOV_CancelWaitingPosTerminal();  // leaves no outcome awaited
      }
      QOV_ReleaseIpConnection();
    }
  }
  std::error_code ignored;
  // The overload with an error code does not report a failed removal by throwing, so the
  // transaction's status is still returned.
  std::filesystem::remove_all(scratch, ignored);
  return status;
}

}  // namespace qov_cli
