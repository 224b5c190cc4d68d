// qov-pos: a command-line host for the terminal library, built on its public header only.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "key_reader.h"
#include "output.h"
#include "qov_pos_sdk.h"
#include "text.h"

namespace qov_cli {

namespace {

// The usage line and the longer help of a command are separate texts because print_help prints the
// chosen usage lines together first and the help paragraphs after them.
constexpr const char* SEND_USAGE =
    "  qov-pos send (--ip ADDRESS | --usb) [--timeout MS] [--log-dir DIR]\n"
    "               [--key-file FILE] [--json] (REQUEST | --request-file FILE)\n";
constexpr const char* PORTS_USAGE = "  qov-pos ports [--json]\n";
constexpr const char* DOCTOR_USAGE = "  qov-pos doctor [--usb] [--ip ADDRESS] [--json]\n";
constexpr const char* DEMO_USAGE = "  qov-pos demo\n";

constexpr const char* SEND_HELP =
    "send      signs REQUEST, sends it and prints the terminal's verified reply.\n"
    "  --ip ADDRESS     the terminal on the network (IPv4, or IPv6 in full eight-group form);\n"
    "                   it must reach this host's TCP port 9005 to answer\n"
    "  --usb            the first supported USB serial terminal\n"
    "  --timeout MS     how long to wait for the reply to begin (default 30000)\n"
    "  --log-dir DIR    write the library's hourly log files to DIR\n"
    "  --key-file FILE  read the key from FILE; without it the key is read from standard\n"
    "                   input. One trailing line end (LF or CRLF) is dropped; a key that\n"
    "                   still begins or ends with a blank or line end is refused. A key is\n"
    "                   never taken from the command line, where the process list would\n"
    "                   show it.\n"
    "  --request-file FILE\n"
    "                   send what FILE holds, byte for byte, instead of a REQUEST argument\n"
    "                   ('-': standard input, when the key comes from --key-file): for\n"
    "                   requests over the 128 KiB an argument may hold, and for those the\n"
    "                   process list must not show\n"
    "  --json           print one JSON object instead of plain text, for every outcome\n"
    "                   (usage errors too)\n"
    "  Ctrl-C during the wait cancels it. The library's own diagnostics go to standard\n"
    "  error.\n";
constexpr const char* PORTS_HELP =
    "ports     lists the serial ports with their hardware ids; '*' marks supported devices.\n"
    "  --json           print one JSON object: {\"ports\":[{\"port\",\"hardware_id\",\n"
    "                   \"description\",\"supported\"}...]}\n";
constexpr const char* DOCTOR_HELP =
    "doctor    checks what most often stops a terminal from answering, one line each with\n"
    "          \"ok\" or what to fix: with --usb the USB device, its node and permissions,\n"
    "          other programs holding it and a modem manager; with --ip ADDRESS port 9005,\n"
    "          the firewall and the terminal's port 9002 at ADDRESS (no other address is\n"
    "          probed). Without either it checks both, the terminal's port excepted.\n"
    "  --json           print one JSON object: {\"checks\":[{\"check\",\"status\" (pass, warn,\n"
    "                   fail or skip),\"detail\",\"fix\"}...],\"exit\":N}\n"
    "  exit status 0 when no check fails, 1 otherwise.\n";
constexpr const char* DEMO_HELP =
    "demo      runs a simulated terminal on 127.0.0.1 and one signed transaction against it\n"
    "          (ports 9002 and 9005 must be free).\n";
constexpr const char* EXIT_HELP =
    "exit status: 0 reply, 1 doctor found a failing check, 3 no reply (time-out),\n"
    "             4 cancelled, 5 invalid argument, 6 terminal not reachable (or address\n"
    "             refused by the system), 7 read or write failure (history: a log\n"
    "             directory or file that cannot be read), 8 invalid address,\n"
    "             9 invalid signature on the reply (most often a wrong key), 10 other\n"
    "             failure, 64 usage, 130 a second Ctrl-C (exited at once, without waiting\n"
    "             for the cancel)\n";

// What parse_send gathers from the command line. Once it has succeeded, exactly one of ip_address
// and usb is set, and the request came either as an argument (already in request) or as
// request_file, which run_send then reads into request.
struct SendOptions {
  std::optional<std::string> ip_address;
  bool usb = false;
  int timeout_ms = 30000;
  std::optional<std::string> log_dir;
  std::optional<std::string> key_file;
  bool json = false;
  std::string request;
  std::optional<std::string> request_file;
};

}  // namespace

// An empty command selects the whole table and adds the general lines; a name selects its own row.
// Usage and help are collected in one pass and printed in two blocks. The result is the exit
// status, so a caller can return it directly.
int print_help(const std::string& command) {
  const struct {
    const char* name;
    const char* usage;
    const char* help;
  } commands[] = {{"send", SEND_USAGE, SEND_HELP},
                  {"ports", PORTS_USAGE, PORTS_HELP},
                  {"doctor", DOCTOR_USAGE, DOCTOR_HELP},
                  {"demo", DEMO_USAGE, DEMO_HELP},
                  {"history", HISTORY_USAGE, HISTORY_HELP}};
  std::string usage = "usage:\n", help;
  for (const auto& c : commands) {
    if (!command.empty() && command != c.name) continue;
    usage += c.usage;
    help += c.help;
  }
  if (command.empty()) usage += "  qov-pos --help | COMMAND --help\n  qov-pos --version\n";
  out() << usage << "\n";
  if (command.empty())
    out() << "qov-pos drives a card-payment terminal through libQOV_POS_SDK_CORE.so.\n\n";
  out() << help;
  // The doctor text carries its own exit statuses, so the shared table is added for the full help
  // and for send and history.
  if (command.empty() || command == "send" || command == "history") out() << "\n" << EXIT_HELP;
  return EXIT_REPLY;
}

// The message goes to standard error in both modes; with json an object on standard output comes
// first, so that a program reading it finds an answer for a usage error too. It returns the exit
// status to let callers write "return usage_error(...)".
int usage_error(const std::string& message, bool json) {
  if (json) {
    out() << json_line({{"status", "usage"},
                        {"reply", ""},
                        {"code", 0},
                        {"message", message},
                        {"exit", EXIT_USAGE}});
  }
  std::cerr << "qov-pos: " << message << " (see qov-pos --help)\n";
  return EXIT_USAGE;
}

namespace {

// Leaves out untouched unless the whole text is a number from 1 to 2147483647. So "30000" is
// taken, while "", "30s", "0", "-5" and "2147483648" are refused.
bool parse_timeout(const std::string& text, int& out) {
  char* end = nullptr;
  // strtol reports an overflow through errno and does not clear it on success, so an older error
  // would make a good number look bad.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value <= 0 || value > 0x7FFFFFFF) {
    return false;
  }
  // The upper bound above is the largest int, so this cast loses nothing.
  out = static_cast<int>(value);
  return true;
}

// The enumerators stand in the order of the rows of SEND_OPTIONS: IP is 0 and row 0 is "ip",
// REQUEST_FILE is 8 and row 8 is "request-file". The rows name no enumerator, so a new option has
// to be added at the same place in both.
enum SendOption { IP, USB, TIMEOUT, LOG_DIR, KEY_FILE, JSON, KEY, HELP, REQUEST_FILE };
const std::vector<qov_tool::OptionRule> SEND_OPTIONS = {
    {"ip", required_argument, 0, "--ip needs an ADDRESS"},
    {"usb", no_argument, 0, ""},
    {"timeout", required_argument, 0, "--timeout needs a positive number of milliseconds"},
    {"log-dir", required_argument, 0, "--log-dir needs a DIR"},
    {"key-file", required_argument, 0, "--key-file needs a FILE"},
    {"json", no_argument, 0, ""},
    {"key", optional_argument, 0, ""},  // only to refuse it
    {"help", no_argument, 'h', ""},
    {"request-file", required_argument, 0, "--request-file needs a FILE"}};

// Returns an error text, or nothing when the options are complete.
std::optional<std::string> parse_send(const qov_tool::CommandLine& line, SendOptions& options) {
  // Arguments are taken in order and the first bad one ends the parse, so options may then be only
  // partly filled. An option given twice keeps its last value.
  std::vector<std::string> positional;
  for (const qov_tool::Argument& argument : line.arguments) {
    switch (argument.option) {
      case qov_tool::INVALID:
        return argument.value;
      case qov_tool::POSITIONAL:
        positional.push_back(argument.value);
        break;
      case IP:
        options.ip_address = argument.value;
        break;
      case USB:
        options.usb = true;
        break;
      case TIMEOUT:
        if (!parse_timeout(argument.value, options.timeout_ms)) {
          return std::string("--timeout needs a positive number of milliseconds");
        }
        break;
      case LOG_DIR:
        options.log_dir = argument.value;
        break;
      case KEY_FILE:
        options.key_file = argument.value;
        break;
      case REQUEST_FILE:
        options.request_file = argument.value;
        break;
      case JSON:
        options.json = true;
        break;
      // The rule makes the value optional so that both "--key" and "--key=VALUE" end in this
      // refusal rather than in a message about a missing value.
      case KEY:
        return std::string(
            "a key on the command line would show in the process list; use --key-file FILE "
            "or standard input");
    }
  }
  // What follows "--" counts as a request too, which lets a request begin with a dash.
  positional.insert(positional.end(), line.after_separator.begin(), line.after_separator.end());
  // The two sides are equal when both options are given or neither is, so this one comparison
  // refuses both cases.
  if (options.ip_address.has_value() == options.usb)
    return std::string("give exactly one of --ip and --usb");
  // The bool adds 1 when a request file is named: an argument plus a file makes 2, neither makes
  // 0, and both are refused.
  if (positional.size() + options.request_file.has_value() != 1)
    return std::string("give exactly one REQUEST or --request-file FILE");
  // Standard input can serve only one of the two. An absent request_file compares unequal to "-",
  // so it needs no check of its own.
  if (options.request_file == "-" && !options.key_file)
    return std::string("--request-file - takes standard input: give the key with --key-file");
  if (!positional.empty()) options.request = positional.front();
  return std::nullopt;
}

// Forwards Ctrl-C to a thread that cancels the send or the wait, since they block the main
// thread; a second Ctrl-C exits at once, for a cashier who will not wait for the cancel.
class CancelOnInterrupt {
 public:
  // The order matters: the pipe exists and write_end is set before the handler is installed, so
  // the first signal already has somewhere to write. A byte that arrives before the thread runs
  // waits in the pipe. If no pipe can be made, Ctrl-C keeps the action it had before.
  CancelOnInterrupt() {
    if (pipe2(pipe_, O_CLOEXEC) != 0) return;
    write_end = pipe_[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
    installed_ = true;
    thread_ = std::thread([this] { watch(); });
  }
  // Undoes the constructor. The quit byte ends watch, and the join waits for a cancel still in
  // progress. The former handler comes back and write_end is cleared before the pipe is closed, so
  // that no handler writes to a closed or reused descriptor number.
  ~CancelOnInterrupt() {
    if (!installed_) return;
    const char quit = 'q';
    (void)!write(pipe_[1], &quit, 1);
    thread_.join();
    sigaction(SIGINT, &previous_, nullptr);
    write_end = -1;
    close(pipe_[0]);
    close(pipe_[1]);
  }
  bool cancelled() const { return cancelled_.load(); }

 private:
  // A signal handler may call only async-signal-safe functions, and write is one; the library's
  // cancel is therefore left to the watching thread. The handler is static since sa_handler takes
  // a plain function, and it finds the pipe through the static write_end, so one object at a time
  // can be installed.
  static void on_signal(int) {
    const char cancel = 'c';
    if (write_end >= 0) (void)!write(write_end, &cancel, 1);
  }
  // Runs on thread_ and takes one byte per turn: 'c' from the handler, 'q' from the destructor. An
  // interrupted read is repeated; a failed one ends the thread.
  void watch() {
    for (;;) {
      char byte = 0;
      const ssize_t n = read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 'q') return;
      // exchange returns the former value. The first 'c' gets false and goes on to the cancel; a
      // second gets true and ends the process, with _exit so that no destructor waits for the
      // blocked main thread.
      if (cancelled_.exchange(true)) _exit(EXIT_INTERRUPTED);
      QOV_CancelWaitingPosTerminal();
    }
  }
  // A volatile sig_atomic_t may be shared with a signal handler; -1 means that no pipe is open for
  // it.
  static inline volatile sig_atomic_t write_end = -1;
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction previous_ {};
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

// Shows elapsed and remaining time on standard error while the wait runs, when it is a
// terminal.
class Progress {
 public:
  // Without a terminal on standard error no thread starts, and the destructor's joinable() is then
  // false, so nothing is drawn or erased.
  explicit Progress(int timeout_ms) : timeout_ms_(timeout_ms) {
    if (!isatty(STDERR_FILENO)) return;
    thread_ = std::thread([this] { run(); });
  }
  // done_ changes under the mutex so that the wake-up cannot fall between the thread's test and
  // its wait. The line is erased after the join, since an earlier erase could be followed by one
  // more redraw.
  ~Progress() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
      std::fprintf(stderr, "\r\033[K");
    }
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives false after 100 ms without done_, which draws the line once more, and true as
    // soon as the destructor sets it. A wait that ends within the first 100 ms draws nothing.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // With a time-out of 30000 and 12.3 s elapsed this is 17.7. It stops at 0.0 because the
      // time-out covers only the beginning of the reply, and the wait may last longer.
      const double left = std::max(0.0, timeout_ms_ / 1000.0 - elapsed);
      std::fprintf(stderr,
                   "\rwaiting for the terminal: %.1f s elapsed, %.1f s left (Ctrl-C cancels)",
                   elapsed, left);
      std::fflush(stderr);
    }
  }
  int timeout_ms_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// One send's result, for the exit status and for printing. reply is filled for "reply" alone, code
// and message for "error" alone. run_send uses the name from qov_cli itself, so including
// log_history.h here, with its own qov_cli::Outcome, would make it ambiguous.
struct Outcome {
  int exit_status;
  std::string status;  // "reply", "no-reply", "cancelled", "error"
  std::string reply;
  int code = 0;
  std::string message;
};

// As plain text only a reply goes to standard output, so a script that captures it gets the reply
// or nothing; the other outcomes go to standard error. With json each outcome is an object of the
// same five fields on standard output.
void print_outcome(const Outcome& outcome, bool json) {
  if (json) {
    out() << json_line({{"status", outcome.status},
                        {"reply", outcome.reply},
                        {"code", outcome.code},
                        {"message", outcome.message},
                        {"exit", outcome.exit_status}});
    return;
  }
  if (outcome.status == "reply") {
    out() << outcome.reply << "\n";
  } else if (outcome.status == "error") {
    std::cerr << "error " << outcome.code << ": " << outcome.message << "\n";
  } else if (outcome.status == "cancelled") {
    std::cerr << "cancelled\n";
  } else {
    std::cerr << "no reply: the time-out elapsed, or the terminal's answer had an unknown form\n";
  }
}

// Turns the library's current error into an Outcome. Code and message are taken here, before
// run_send releases the connection, so what is printed later does not depend on the library's
// state by then.
Outcome failure() {
  const int code = QOV_GetErrorCode();
  return {exit_status_for(code), "error", "", code, narrow(QOV_GetErrorMessage())};
}

// Connects, sets the log directory, sends and waits, in that order; the first step that returns
// nonzero ends it with failure(). It does not release the connection on any path: run_send does
// that for each outcome.
Outcome transact(const SendOptions& options, const std::string& key) {
  const std::wstring wide_key = widen(key);
  // parse_send has made sure that ip_address holds a value when usb is false.
  const int init = options.usb
                       ? QOV_InitUsbConnection(wide_key.c_str())
                       : QOV_InitIpConnection(widen(*options.ip_address).c_str(), wide_key.c_str());
  if (init != 0) return failure();
  if (options.log_dir && QOV_SetLogDirectoryPath(widen(*options.log_dir).c_str()) != 0) {
    return failure();
  }
  const std::wstring request = widen(options.request);
  std::string reply;
  bool cancelled = false;
  {
    CancelOnInterrupt interrupt;  // a connect to a terminal that does not answer can block long
    const int sent = options.usb ? QOV_SendDataByUsb(request.c_str(), options.timeout_ms)
                                 : QOV_SendDataByIp(request.c_str(), options.timeout_ms);
    if (sent != 0) return failure();
    // Declared after interrupt and so destroyed before it: the progress line is gone and its
    // thread joined while Ctrl-C is still handled, and both are done before anything is printed.
    Progress progress(options.timeout_ms);
    reply = narrow(QOV_WaitForResponse());
    // Read inside the block, since interrupt ends with it.
    cancelled = interrupt.cancelled();
  }
  // Tested first because a cancelled wait can also end with an empty reply, which would otherwise
  // be reported as an error or as no reply.
  if (cancelled) return {EXIT_CANCELLED, "cancelled", "", 0, ""};
  if (!reply.empty()) return {EXIT_REPLY, "reply", reply, 0, ""};
  // An empty reply alone does not tell a failure from a time-out; the error code does. Zero leaves
  // the time-out or an answer of unknown form.
  if (QOV_GetErrorCode() != 0) return failure();
  // An answer of unknown form leaves the outcome awaited; the cancel clears it (at once, since
  // nothing runs any more).
  QOV_CancelWaitingPosTerminal();
  return {EXIT_NO_REPLY, "no-reply", "", 0, ""};
}

void release(const SendOptions& options) {
  if (options.usb) {
    QOV_ReleaseUsbConnection();
  } else {
    QOV_ReleaseIpConnection();
  }
}

}  // namespace

// Everything that can be refused is checked before the library is touched: options, then the
// request file, then the key. After transact the key is wiped and the connection released,
// whatever the outcome, and only then is the result printed.
int run_send(int argc, char** argv) {
  const qov_tool::CommandLine line = qov_tool::read_command_line(argc, argv, SEND_OPTIONS);
  if (line.has(HELP)) return print_help("send");
  SendOptions options;
  // Takes JSON from the line and not from options, because parse_send may stop before it reaches
  // --json, as in "send --timeout x --json".
  if (const auto error = parse_send(line, options)) return usage_error(*error, line.has(JSON));
  std::string problem;
  if (options.request_file) {
    const std::optional<std::string> request = qov_tool::read_file(*options.request_file, problem);
    if (!request) return usage_error(problem, options.json);
    // The library takes the request as a text that ends at its first NUL.
    if (request->find('\0') != std::string::npos)
      return usage_error(*options.request_file + " holds a NUL byte, which no request may hold",
                         options.json);
    options.request = *request;
  }
  std::optional<std::string> key = qov_tool::read_key(options.key_file, problem);
  if (!key) return usage_error(problem, options.json);
  const Outcome outcome = transact(options, *key);
  qov_tool::wipe(*key);
  release(options);
  print_outcome(outcome, options.json);
  return outcome.exit_status;
}

}  // namespace qov_cli

namespace {

// Whether --json is among the arguments, for a command line that names no known command.
bool mentions_json(int argc, char** argv) {
  // Looks at the raw arguments because no option table applies before a command is known. Only
  // main's own two errors use the result; each command reads --json for itself.
  return std::any_of(argv + 1, argv + argc,
                     [](const char* arg) { return std::string(arg) == "--json"; });
}

}  // namespace

int main(int argc, char** argv) {
  qov_cli::claim_output();
  const bool json = mentions_json(argc, argv);
  if (argc < 2) return qov_cli::usage_error("no command", json);
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") return qov_cli::print_help("");
  const struct {
    const char* name;
    int (*run)(int, char**);
  } commands[] = {{"send", qov_cli::run_send},
                  {"ports", qov_cli::run_ports},
                  {"doctor", qov_cli::run_doctor},
                  {"demo", qov_cli::run_demo},
                  {"history", qov_cli::run_history}};
  for (const auto& c : commands) {
    // The shift makes the command name the new argv[0], where option parsing expects a program
    // name: "qov-pos send --usb R" arrives as "send", "--usb", "R" with argc 3.
    if (command == c.name) return c.run(argc - 1, argv + 1);
  }
  if (command == "--version") {
    qov_cli::out() << "qov-pos " << QOV_POS_SDK_VERSION_MAJOR << "." << QOV_POS_SDK_VERSION_MINOR
                   << "." << QOV_POS_SDK_VERSION_PATCH << "\n";
    return qov_cli::EXIT_REPLY;
  }
  return qov_cli::usage_error("unknown command " + command, json);
}
