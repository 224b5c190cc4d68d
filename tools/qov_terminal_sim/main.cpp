// qov-terminal-sim: a simulated payment terminal for host developers, over TCP/IP or a serial
// line, answering each request with a reply from the command line or from a script.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "ip_terminal.h"
#include "key_reader.h"
#include "qov_pos_sdk.h"
#include "run_command.h"
#include "script.h"
#include "serial_terminal.h"
#include "usb_namespace/usb_namespace.h"

namespace {

constexpr int EXIT_USAGE = 64;
// Kept apart from 126 and 127, which start_failure_status gives when COMMAND itself cannot run.
constexpr int EXIT_NO_NAMESPACE = 125;

const char* const HELP_HEAD =
    "usage:\n"
    "  qov-terminal-sim ip [--address ADDRESS] [options]\n"
    "  qov-terminal-sim serial [--tty PATH] [options]\n"
    "  qov-terminal-sim serial --run [options] -- COMMAND [ARGS]\n"
    "\n"
    "ip       listens on ADDRESS port 9002 (default 127.0.0.1), checks each request and calls\n"
    "         the sender back on its port 9005 with the reply\n"
    "serial   creates a pseudo-terminal and prints its path (or opens the tty PATH), reads\n"
    "         each request and answers on the line\n"
    "  --run    runs COMMAND in a private mount namespace (inside a user namespace when not\n"
    "           root) where the pseudo-terminal is a supported USB device at /dev/ttyUSB0, so\n"
    "           an unchanged host finds it over USB; the simulator's own lines go to standard\n"
    "           error, and its exit status is COMMAND's (125: no namespace, 126/127: COMMAND\n"
    "           could not run). Give the key with --key-file: standard input is COMMAND's.\n"
    "\n"
    "options:\n"
    "  --key-file FILE  the key that requests are checked and replies signed with; without\n"
    "                   it the key is read from standard input (never from the command line)\n"
    "  --reply MODE     how to answer every request (default approve); modes below\n"
    "  --data TEXT      the data or text of the reply mode\n"
    "  --delay MS       wait before answering\n"
    "  --chunks N       split the reply into N pieces\n"
    "  --gap MS         pause between pieces\n"
    "  --script FILE    answer request i with line i of FILE (same grammar as below); after\n"
    "                   the last line, requests get no answer\n"
    "  --count N        exit after N requests\n"
    "  --no-retry       call back once: a refused call-back loses the reply (ip mode)\n"
    "  --console [ADDRESS:]PORT\n"
    "                   also serve a web page there (ADDRESS defaults to 127.0.0.1) that\n"
    "                   shows each request and lets the tester pick its answer; the answer\n"
    "                   options above are the automatic rule; prints the page's address\n"
    "  --console-token-file FILE\n"
    "                   the console's token, from FILE (default: a random one)\n"
    "  --help           this text\n"
    "  --version        the version of the simulator and of the library it ships with\n"
    "\n"
    "reply modes (script lines: [NAME=VALUE ...] MODE [TEXT], modifiers below):\n";

// Ctrl-C and SIGTERM end the serving loops through this pipe; so does the end of COMMAND.
int g_stop_write = -1;
// The last stop signal received, 0 for none. It is of the type that a handler may write while
// other code reads it.
volatile sig_atomic_t g_stop_signal = 0;

// Writes one byte to the stop pipe, which the poll in serve watches; the real work then happens
// outside the handler. errno is restored because the interrupted code may be about to read it.
void on_stop_signal(int sig) {
  const int saved = errno;
  // SIGCHLD wakes the loop but is not recorded, so that run_with_usb_terminal can tell the end of
  // COMMAND from a request to stop.
  if (sig != SIGCHLD) g_stop_signal = sig;
  const char byte = 's';
  if (g_stop_write >= 0) (void)!write(g_stop_write, &byte, 1);
  errno = saved;
}

struct Options {
  std::string mode;
  std::string address = "127.0.0.1";
  std::optional<std::string> tty;
  std::optional<std::string> key_file;
  std::string reply = "approve";
  std::string data;
  std::string delay, chunks, gap;
  std::optional<std::string> script;
  size_t count = 0;
  bool run = false;
  bool retry_refused = true;
  std::vector<std::string> command;
  std::optional<qov_sim::ConsoleOptions> console;
  std::optional<std::string> console_token_file;
  std::string console_token;
};

int usage(const std::string& message) {
  std::cerr << "qov-terminal-sim: " << message << " (see --help)\n";
  return EXIT_USAGE;
}

enum SimOption {
  ADDRESS,
  TTY,
  KEY_FILE,
  REPLY,
  DATA,
  DELAY,
  CHUNKS,
  GAP,
  SCRIPT,
  COUNT,
  RUN,
  NO_RETRY,
  CONSOLE,
  CONSOLE_TOKEN_FILE,
  KEY,
  HELP,
  VERSION
};
const std::vector<qov_tool::OptionRule> SIM_OPTIONS = {
    {"address", required_argument, 0, "--address needs a value"},
    {"tty", required_argument, 0, "--tty needs a value"},
    {"key-file", required_argument, 0, "--key-file needs a value"},
    {"reply", required_argument, 0, "--reply needs a value"},
    {"data", required_argument, 0, "--data needs a value"},
    {"delay", required_argument, 0, "--delay needs a value"},
    {"chunks", required_argument, 0, "--chunks needs a value"},
    {"gap", required_argument, 0, "--gap needs a value"},
    {"script", required_argument, 0, "--script needs a value"},
    {"count", required_argument, 0, "--count needs a value"},
    {"run", no_argument, 0, ""},
    {"no-retry", no_argument, 0, ""},
    {"console", required_argument, 0, "--console needs a value"},
    {"console-token-file", required_argument, 0, "--console-token-file needs a value"},
    {"key", optional_argument, 0, ""},  // only to refuse it
    {"help", no_argument, 'h', ""},
    {"version", no_argument, 0, ""}};

// Takes one option's value into options; an error text, or nothing.
std::optional<std::string> take_option(const qov_tool::Argument& argument, Options& options) {
  const std::string& value = argument.value;
  switch (argument.option) {
    case ADDRESS:
      options.address = value;
      break;
    case TTY:
      options.tty = value;
      break;
    case KEY_FILE:
      options.key_file = value;
      break;
    case REPLY:
      options.reply = value;
      break;
    case DATA:
      options.data = value;
      break;
    case DELAY:
      options.delay = value;
      break;
    case CHUNKS:
      options.chunks = value;
      break;
    case GAP:
      options.gap = value;
      break;
    case SCRIPT:
      options.script = value;
      break;
    case COUNT: {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || n <= 0) return std::string("--count needs a positive number");
      options.count = static_cast<size_t>(n);
      break;
    }
    case RUN:
      options.run = true;
      break;
    case NO_RETRY:
      options.retry_refused = false;
      break;
    case CONSOLE:
      options.console.emplace();
      if (!qov_sim::parse_console_address(value, *options.console)) {
        return "--console takes [ADDRESS:]PORT, an IP address and a port number, not '" + value +
               "'";
      }
      break;
    case CONSOLE_TOKEN_FILE:
      options.console_token_file = value;
      break;
    case KEY:
      return std::string(
          "a key on the command line would show in the process list; use "
          "--key-file FILE or standard input");
  }
  return std::nullopt;
}

std::optional<std::string> parse(const qov_tool::CommandLine& line, Options& options) {
  for (const qov_tool::Argument& argument : line.arguments) {
    if (argument.option == qov_tool::INVALID) return argument.value;
    if (argument.option == qov_tool::POSITIONAL) {
      if (!options.mode.empty()) return "unknown option " + argument.value;
      options.mode = argument.value;
      if (options.mode != "ip" && options.mode != "serial") return "unknown mode " + options.mode;
    } else if (const auto error = take_option(argument, options)) {
      return error;
    }
  }
  if (options.mode.empty()) return std::string("give a mode: ip or serial");
  options.command = line.after_separator;
  if (options.run && options.mode != "serial") return std::string("--run is for serial mode");
  if (options.run && options.tty) return std::string("--run makes its own line: leave out --tty");
  if (options.run && options.command.empty()) return std::string("--run needs -- COMMAND [ARGS]");
  if (!options.run && !options.command.empty()) return std::string("a COMMAND needs --run");
  if (options.console_token_file && !options.console) {
    return std::string("--console-token-file is for --console");
  }
  return std::nullopt;
}

// The fixed reply of the flags, in the script grammar.
std::string flag_reply_line(const Options& options) {
  // With --delay 500, --reply decline and --data "no funds" this gives "delay=500 decline no
  // funds". Flags left out add nothing, so parse_reply applies the same defaults as for a script
  // line.
  std::string line;
  if (!options.delay.empty()) line += "delay=" + options.delay + " ";
  if (!options.chunks.empty()) line += "chunks=" + options.chunks + " ";
  if (!options.gap.empty()) line += "gap=" + options.gap + " ";
  return line + options.reply + (options.data.empty() ? "" : " " + options.data);
}

// Hands out the script's replies in order, then none; or the fixed reply for ever.
class ReplySource {
 public:
  ReplySource(std::vector<qov_sim::Reply> replies, bool scripted)
      : replies_(replies.begin(), replies.end()), scripted_(scripted) {}
  qov_sim::Reply next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scripted_) return replies_.front();
    if (replies_.empty()) {
      std::cout << "script exhausted: not answering" << std::endl;
      qov_sim::Reply none = qov_sim::no_reply();
      none.description = "never";
      return none;
    }
    qov_sim::Reply reply = replies_.front();
    replies_.pop_front();
    return reply;
  }

 private:
  std::mutex mutex_;
  std::deque<qov_sim::Reply> replies_;
  bool scripted_;
};

// The data is printed only when the signature is valid. The line is flushed at once, so someone
// watching through a pipe sees each request as it comes.
void report(const std::string& from, const std::string& request, bool valid,
            const std::string& data) {
  std::cout << "request" << from << ": " << request << "\n"
            << "signature: " << (valid ? "valid" : "INVALID");
  if (valid) std::cout << " (data: " << data << ")";
  std::cout << std::endl;
}

// Returns once stop_fd is readable, or once done() holds after a byte on wake_fd.
void wait_until_done(int stop_fd, int wake_fd, const std::function<bool()>& done) {
  for (;;) {
    pollfd entries[2] = {{stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0 && errno != EINTR) return;
    if (entries[0].revents != 0) return;
    if (entries[1].revents != 0) {
      char byte;
      (void)!read(wake_fd, &byte, 1);
      if (done()) return;
    }
  }
}

// Starts the console of options, its automatic rule source and its parsing under key; prints
// its address. Nothing when there is to be none, or when it did not start (said why).
std::unique_ptr<qov_sim::Console> start_console(const Options& options, const std::string& key,
                                                ReplySource& source, bool& failed) {
  failed = false;
  if (!options.console) return nullptr;
  qov_sim::ConsoleOptions console_options = *options.console;
  console_options.token = options.console_token;
  console_options.parse = [&key](const std::string& line, std::string& error) {
    return qov_sim::parse_reply(line, key, error);
  };
  console_options.automatic = [&source] { return source.next(); };
  auto console = std::make_unique<qov_sim::Console>(console_options);
  const std::string error = console->start();
  if (!error.empty()) {
    std::cerr << "qov-terminal-sim: " << error << "\n";
    failed = true;
    return nullptr;
  }
  std::cout << "console: " << console->url() << std::endl;
  return console;
}

// Starts the terminal (calling started once it serves), reports each exchange and queues the
// reply for the next request, or leaves the choice to the console; returns once stop_fd is
// readable or --count requests have been answered, with the terminal stopped; false when it
// could not start.
template <class Terminal>
bool serve(
    Terminal& terminal, const Options& options, const std::string& key, ReplySource& source,
    int stop_fd, const std::function<void()>& started = [] {}) {
  const bool network = options.mode == "ip";
  bool console_failed = false;
  const std::unique_ptr<qov_sim::Console> console =
      start_console(options, key, source, console_failed);
  if (console_failed) return false;
  // Replies are queued one request ahead, as the terminal asks for them on its thread.
  std::atomic<size_t> served{0};
  terminal.set_default_reply(qov_sim::no_reply());
  if (console) {
    terminal.set_chooser(
        [&](const qov_sim::Exchange& exchange) { return console->choose(exchange); });
  } else {
    terminal.queue_reply(source.next());
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return false;
  terminal.set_observer([&](const qov_sim::Exchange& exchange) {
    report(network ? " from " + exchange.sender : "", exchange.request, exchange.signature_valid,
           exchange.data);
    if (network) {
      if (!exchange.error.empty()) std::cout << "terminal: " << exchange.error << std::endl;
      std::cout << (exchange.answered ? "replied" : "no reply sent") << std::endl;
    }
    if (console) console->completed(exchange);
    ++served;
    if (!console && (options.count == 0 || served < options.count)) {
      terminal.queue_reply(source.next());
    }
    const char byte = 'x';
    (void)!write(wake[1], &byte, 1);
  });
  const std::string error = terminal.start();
  if (error.empty()) {
    started();
    wait_until_done(stop_fd, wake[0],
                    [&] { return options.count != 0 && served >= options.count; });
  } else {
    std::cerr << "qov-terminal-sim: " << error << "\n";
  }
  if (console) console->close();  // a request waiting on the page lets the terminal stop
  terminal.stop();                // before the observer's locals go
  close(wake[0]);
  close(wake[1]);
  return error.empty();
}

int serve_ip(const Options& options, const std::string& key, ReplySource& source, int stop_fd) {
  qov_sim::Options terminal_options;
  terminal_options.address = options.address;
  terminal_options.key = key;
  terminal_options.retry_refused = options.retry_refused;
  qov_sim::IpTerminal terminal(terminal_options);
  const bool served = serve(terminal, options, key, source, stop_fd, [&] {
    std::cout << "listening on " << options.address << " port 9002" << std::endl;
  });
  return served ? 0 : 1;
}

qov_sim::SerialOptions serial_options(const std::string& key) {
  qov_sim::SerialOptions options;
  options.key = key;
  return options;
}

int serve_serial(const Options& options, const std::string& key, ReplySource& source, int stop_fd) {
  qov_sim::SerialTerminal terminal(serial_options(key));
  const std::string error = terminal.open(options.tty);
  if (!error.empty()) {
    std::cerr << "qov-terminal-sim: " << error << "\n";
    return 1;
  }
  std::cout << "serial line: " << terminal.path() << std::endl;
  return serve(terminal, options, key, source, stop_fd) ? 0 : 1;
}

// serial --run: the line becomes /dev/ttyUSB0 in a namespace of its own, and COMMAND runs there.
int run_with_usb_terminal(const Options& options, const std::string& key, ReplySource& source,
                          int stop_fd) {
  qov_sim::SerialTerminal terminal(serial_options(key));
  std::string error = terminal.open(std::nullopt);
  if (error.empty()) {
    error = qov_usb_sim::enter_usb_namespace();
    if (!error.empty()) {
      std::cerr << "qov-terminal-sim: cannot make the private mount namespace that --run needs: "
                << error << "\n";
      return EXIT_NO_NAMESPACE;
    }
    error = qov_usb_sim::plug_usb_terminal(terminal.path());
  }
  if (!error.empty()) {
    std::cerr << "qov-terminal-sim: " << error << "\n";
    return EXIT_NO_NAMESPACE;
  }
  qov_sim::CommandChild command;
  error = command.start(options.command);
  // Standard output is COMMAND's; from here on the simulator reports on standard error.
  std::cout.flush();
  dup2(STDERR_FILENO, STDOUT_FILENO);
  if (!error.empty()) {
    std::cerr << "qov-terminal-sim: " << error << "\n";
    return command.start_failure_status();
  }
  std::cout << "serial line: " << terminal.path() << " at " << qov_usb_sim::USB_PORT << std::endl;
  // Ends when COMMAND does (SIGCHLD), on SIGTERM, or once --count requests are answered.
  serve(terminal, options, key, source, stop_fd);
  if (!command.ended() && g_stop_signal == SIGTERM) command.signal(SIGTERM);
  return command.wait();
}

// The console's token: from --console-token-file, or a random one. A token on the command line
// would show in the process list, to every account that the console's loopback is open to.
std::optional<std::string> take_console_token(Options& options) {
  if (!options.console) return std::nullopt;
  if (!options.console_token_file) {
    options.console_token = qov_sim::random_token();
    if (options.console_token.empty()) return std::string("no random source for the token");
    return std::nullopt;
  }
  std::string problem;
  const auto token = qov_tool::read_key(options.console_token_file, problem);
  if (!token) return problem;
  if (token->size() < 16 ||
      token->find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") !=
          std::string::npos) {
    return "the token in " + *options.console_token_file +
           " must be at least 16 letters, digits, '-', '.', '_' or '~'";
  }
  options.console_token = *token;
  return std::nullopt;
}

// Answers --help or --version, whichever comes first, as the whole of the run.
std::optional<int> answer_help_or_version(const qov_tool::CommandLine& line) {
  for (const qov_tool::Argument& argument : line.arguments) {
    if (argument.option == HELP) {
      std::cout << HELP_HEAD << qov_sim::REPLY_MODES_HELP;
      return 0;
    }
    if (argument.option == VERSION) {
      std::cout << "qov-terminal-sim " << QOV_POS_SDK_VERSION_MAJOR << "."
                << QOV_POS_SDK_VERSION_MINOR << "." << QOV_POS_SDK_VERSION_PATCH << "\n";
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const qov_tool::CommandLine line = qov_tool::read_command_line(argc, argv, SIM_OPTIONS);
  if (const auto status = answer_help_or_version(line)) return *status;
  Options options;
  if (const auto error = parse(line, options)) return usage(*error);
  std::string problem;
  const std::optional<std::string> key = qov_tool::read_key(options.key_file, problem);
  if (!key) return usage(problem);
  if (const auto error = take_console_token(options)) return usage(*error);

  std::string error;
  std::vector<qov_sim::Reply> replies;
  if (options.script) {
    auto script = qov_sim::read_script(*options.script, *key, error);
    if (!script) return usage(error);
    replies = std::move(*script);
  } else {
    auto reply = qov_sim::parse_reply(flag_reply_line(options), *key, error);
    if (!reply) return usage(error);
    replies.push_back(std::move(*reply));
  }
  ReplySource source(std::move(replies), options.script.has_value());

  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) return 1;
  g_stop_write = stop[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (options.run) {
    // Ctrl-C is COMMAND's to handle (the terminal sends it to both); serving goes on meanwhile.
    signal(SIGINT, SIG_IGN);
    action.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
  }

  const int status = options.run            ? run_with_usb_terminal(options, *key, source, stop[0])
                     : options.mode == "ip" ? serve_ip(options, *key, source, stop[0])
                                            : serve_serial(options, *key, source, stop[0]);
  std::cout << "stopped" << std::endl;
  return status;
}
