// Times complete IP exchanges made through the shipped library's exports, as a host makes them,
// against a floor measured in the same run, rounds alternating, by a bare client that does the
// library's whole job (sign, both connections, verify, widen) and nothing else. The simulated
// terminal runs in a child process, so the time, CPU and heap measured here are the host's and the
// library's alone. Uses the fixed ports 9002 and 9005: run it in a network namespace of its own,
// `tests/run_in_netns.sh build/bench/ip_bench [rounds]`.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/md5.h"
#include "ip_terminal.h"
#include "qov_pos_sdk.h"
#include "util/posix.h"

// Heap accounting: every allocation of the process made through operator new (every string,
// vector and wide array of the host and of the library, which takes operator new from the
// program) is counted by its usable size, live and at its peak.
namespace {

std::atomic<size_t> g_heap_live{0};
std::atomic<size_t> g_heap_peak{0};

void* counted(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  const size_t live = g_heap_live.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  size_t peak = g_heap_peak.load();
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live)) {
  }
  return block;
}

void uncounted(void* block) noexcept {
  if (block == nullptr) return;
  g_heap_live.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

// Starts a new peak from what is live now; returns that.
size_t reset_heap_peak() {
  const size_t live = g_heap_live.load();
  g_heap_peak.store(live);
  return live;
}

}  // namespace

void* operator new(size_t size) {
  return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](size_t size) {
  return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  return block == nullptr ? nullptr : counted(block);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* block) noexcept {
  uncounted(block);
}
void operator delete[](void* block) noexcept {
  uncounted(block);
}
void operator delete(void* block, size_t) noexcept {
  uncounted(block);
}
void operator delete[](void* block, size_t) noexcept {
  uncounted(block);
}

namespace {

constexpr const char* KEY = "bench-key";
constexpr const wchar_t* WIDE_KEY = L"bench-key";
constexpr size_t SIGNATURE_BYTES = 33;  // "@" and the checksum
constexpr size_t SMALL = 100;
constexpr size_t MEDIUM = 64 * 1024;
constexpr size_t LARGE = 16 * 1024 * 1024;
constexpr int TIMEOUT_MS = 3000;
constexpr int LOST_TIMEOUT_MS = 300;  // a lost reply costs a whole time-out: keep it short

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double clock_ms(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// CPU time of the whole process, all its threads, user and system: the host's and the
// library's (the terminal runs in a process of its own).
double cpu_ms() {
  return clock_ms(CLOCK_PROCESS_CPUTIME_ID);
}

// The threads of this process now.
size_t thread_count() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// Returns once no more than threads remain in this process, or after 100 ms.
void wait_for_threads_to_end(size_t threads) {
  const auto deadline = qov_sys::Deadline::after(std::chrono::milliseconds(100));
  while (thread_count() > threads && !deadline.expired()) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

// The process's CPU clock and this thread's, read together.
struct CpuReading {
  double process = 0;
  double own = 0;

  static CpuReading now() { return {cpu_ms(), clock_ms(CLOCK_THREAD_CPUTIME_ID)}; }

  // The CPU time that threads other than this one spent since earlier.
  double others_since(const CpuReading& earlier) const {
    return (process - earlier.process) - (own - earlier.own);
  }
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * (values.size() - 1))];
}

// A data part of size bytes, "{", printable filler, "}", as both a request and a reply carry.
std::string data_of_size(size_t size) {
  std::string data(size, 'x');
  for (size_t i = 1; i + 1 < size; ++i) data[i] = "0123456789abcdefghijklmnopqrstuv"[i % 32];
  data.front() = '{';
  data.back() = '}';
  return data;
}

std::wstring widened(const std::string& bytes) {
  return std::wstring(bytes.begin(), bytes.end());
}

// How the terminal in the child process behaves until told otherwise.
struct TerminalConfig {
  enum Kind : int32_t { SIGNED_REPLY, NO_REPLY, HANG_UP } kind = SIGNED_REPLY;
  int64_t retry_us = 20;  // between refused call-back attempts; negative: never retries
  uint64_t reply_bytes = SMALL;
};

// Runs the simulated terminal in a child process forked before any thread exists, reconfigured
// over a pipe; the child ends when the pipe closes.
class TerminalProcess {
 public:
  TerminalProcess() {
    int commands[2];
    int answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      serve(commands[0], answers[1]);
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    to_child.reset(commands[1]);
    from_child.reset(answers[0]);
  }

  ~TerminalProcess() {
    to_child.reset();  // the child's read ends, it stops its terminal and exits
    if (pid > 0) qov_sys::retry_eintr("waitpid", [&] { return ::waitpid(pid, nullptr, 0); });
  }

  // Restarts the terminal with config; true once it listens.
  bool configure(const TerminalConfig& config) {
    if (pid <= 0 || ::write(to_child.get(), &config, sizeof config) != sizeof config) return false;
    char started = 0;
    const auto deadline = qov_sys::Deadline::after(std::chrono::seconds(10));
    return qov_sys::wait_fd(from_child.get(), POLLIN, deadline) > 0 &&
           qov_sys::retry_eintr("read", [&] { return ::read(from_child.get(), &started, 1); }) ==
               1 &&
           started == 1;
  }

 private:
  static void serve(int commands, int answers) {
    std::unique_ptr<qov_sim::IpTerminal> terminal;
    TerminalConfig config;
    while (qov_sys::retry_eintr("read", [&] { return ::read(commands, &config, sizeof config); }) ==
           sizeof config) {
      terminal.reset();
      qov_sim::Options options;
      options.key = KEY;
      options.retry_refused = config.retry_us >= 0;
      options.retry_interval = std::chrono::microseconds(std::max<int64_t>(config.retry_us, 0));
      options.inspect_requests = false;
      terminal = std::make_unique<qov_sim::IpTerminal>(options);
      if (config.kind == TerminalConfig::SIGNED_REPLY) {
        const std::string data = data_of_size(config.reply_bytes - SIGNATURE_BYTES);
        terminal->set_default_reply(qov_sim::signed_reply(data, KEY));
      } else if (config.kind == TerminalConfig::HANG_UP) {
        terminal->set_default_reply(qov_sim::connect_and_close_reply());
      }
      const std::string failure = terminal->start();
      if (!failure.empty()) std::fprintf(stderr, "terminal: %s\n", failure.c_str());
      const char started = failure.empty() ? 1 : 0;
      if (::write(answers, &started, 1) != 1) return;
    }
  }

  pid_t pid = -1;
  qov_sys::UniqueFd to_child;
  qov_sys::UniqueFd from_child;
};

// The exports a host calls, looked up in the shipped library as a host loads it.
struct Library {
  void* handle = nullptr;
  decltype(&QOV_InitIpConnection) init = nullptr;
  decltype(&QOV_ReleaseIpConnection) release = nullptr;
  decltype(&QOV_SendDataByIp) send = nullptr;
  decltype(&QOV_WaitForResponse) wait = nullptr;
  decltype(&QOV_GetErrorCode) error_code = nullptr;

  bool load() {
    handle = dlopen(QOV_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    init = reinterpret_cast<decltype(init)>(dlsym(handle, "QOV_InitIpConnection"));
    release = reinterpret_cast<decltype(release)>(dlsym(handle, "QOV_ReleaseIpConnection"));
    send = reinterpret_cast<decltype(send)>(dlsym(handle, "QOV_SendDataByIp"));
    wait = reinterpret_cast<decltype(wait)>(dlsym(handle, "QOV_WaitForResponse"));
    error_code = reinterpret_cast<decltype(error_code)>(dlsym(handle, "QOV_GetErrorCode"));
    return init && release && send && wait && error_code;
  }
};

sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

// The hex checksum of data followed by KEY, as both ends sign.
void checksum_into(const char* data, size_t size, char* hex) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  Md5State state;
  md5Init(&state);
  md5Update(&state, reinterpret_cast<const uint8_t*>(data), size);
  md5Update(&state, reinterpret_cast<const uint8_t*>(KEY), std::strlen(KEY));
  md5Finalize(&state);
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = HEX[state.digest[i] >> 4];
    hex[2 * i + 1] = HEX[state.digest[i] & 0x0f];
  }
}

// The floor does the library's whole job with nothing around it: listen on 9005, narrow and
// sign the wide request into the one buffer that goes out, connect to 9002, send and close,
// accept the terminal's call, read it 3072 bytes at a time to its end, verify its signature and
// widen its data part into a fresh wide text. Returns the wide reply's length, or nothing when
// a step fails or takes longer than the time-out.
std::optional<size_t> floor_exchange(const std::wstring& request) {
  const auto deadline = qov_sys::Deadline::after(std::chrono::milliseconds(TIMEOUT_MS));
  qov_sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  const sockaddr_in any = ipv4("0.0.0.0", 9005);
  if (!listener || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return std::nullopt;
  }
  {
    std::string signed_request(SIGNATURE_BYTES + request.size(), '@');
    for (size_t i = 0; i < request.size(); ++i) {
      signed_request[SIGNATURE_BYTES + i] = static_cast<char>(request[i]);
    }
    checksum_into(signed_request.data() + SIGNATURE_BYTES, request.size(), &signed_request[1]);
    qov_sys::UniqueFd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in terminal = ipv4("127.0.0.1", 9002);
    if (!out ||
        qov_sys::connect_fd(out.get(), reinterpret_cast<const sockaddr*>(&terminal),
                            sizeof terminal) != 0 ||
        qov_sys::send_all(out.get(), signed_request.data(), signed_request.size(), MSG_NOSIGNAL) <=
            0) {
      return std::nullopt;
    }
  }
  if (qov_sys::wait_fd(listener.get(), POLLIN, deadline) <= 0) return std::nullopt;
  qov_sys::UniqueFd in(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!in) return std::nullopt;
  char buffer[3072];
  std::string reply;
  for (;;) {
    // Received first, waited for only when nothing is there.
    const ssize_t count = qov_sys::retry_eintr(
        "recv", [&] { return ::recv(in.get(), buffer, sizeof buffer, MSG_DONTWAIT); });
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (qov_sys::wait_fd(in.get(), POLLIN, deadline) <= 0) return std::nullopt;
      continue;
    }
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    reply.append(buffer, static_cast<size_t>(count));
  }
  if (reply.size() < SIGNATURE_BYTES || reply[0] != '@') return std::nullopt;
  char expected[32];
  checksum_into(reply.data() + SIGNATURE_BYTES, reply.size() - SIGNATURE_BYTES, expected);
  if (std::memcmp(expected, reply.data() + 1, sizeof expected) != 0) return std::nullopt;
  const size_t length = reply.size() - SIGNATURE_BYTES;
  std::unique_ptr<wchar_t[]> wide(new wchar_t[length + 1]);
  for (size_t i = 0; i < length; ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<signed char>(reply[SIGNATURE_BYTES + i]));
  }
  wide[length] = L'\0';
  return std::wcslen(wide.get());
}

// One exchange through the exports, and what the heap held at its peak beyond what it held
// before: during the send, and during the wait (from the end of the send, which has released
// the previous reply).
struct Exchange {
  double ms = 0;
  double cpu_ms = 0;        // of the process, from the send until the wait returned
  CpuReading end;           // when the wait returned
  size_t reply_length = 0;  // wide characters handed to the host
  size_t send_heap = 0;
  size_t wait_heap = 0;
};

Exchange library_exchange(const Library& library, const std::wstring& request, int timeout_ms) {
  Exchange result;
  size_t base = reset_heap_peak();
  const double cpu_start = cpu_ms();
  const auto start = Clock::now();
  library.send(request.c_str(), timeout_ms);
  result.send_heap = g_heap_peak.load() - base;
  base = reset_heap_peak();
  const wchar_t* reply = library.wait();
  result.ms = elapsed_ms(start);
  result.end = CpuReading::now();
  result.cpu_ms = result.end.process - cpu_start;
  result.wait_heap = g_heap_peak.load() - base;
  result.reply_length = std::wcslen(reply);
  return result;
}

// The figures of one series.
struct Series {
  std::vector<double> library_ms;
  std::vector<double> floor_ms;
  std::vector<double> library_cpu_ms;
  std::vector<double> floor_cpu_ms;
  size_t lost = 0;  // library exchanges that brought no reply
  size_t send_heap = 0;
  size_t wait_heap = 0;
  double library_median() const { return percentile(library_ms, 0.5); }
  double floor_median() const { return percentile(floor_ms, 0.5); }
  double ratio() const { return library_median() / floor_median(); }
  double library_cpu_us() const { return 1e3 * percentile(library_cpu_ms, 0.5); }
  double floor_cpu_us() const { return 1e3 * percentile(floor_cpu_ms, 0.5); }
};

// What a series measures.
struct SeriesPlan {
  const char* name;
  TerminalConfig terminal;
  size_t request_bytes;
  int rounds;
  int timeout_ms = TIMEOUT_MS;
  std::chrono::milliseconds host_gap{0};  // the host's own work between the send and the wait
};

// Runs plan's rounds after a few unmeasured ones, the floor and the library alternating so that
// drift in the machine's load touches both alike; nothing on a failure of the floor or of the
// terminal, or on a reply of the wrong length. The floor's CPU is its own thread's; what other
// threads spend until the end of the next floor (the threads a library exchange started, on
// their way out after its wait) counts for the library round before it.
std::optional<Series> run_series(const Library& library, TerminalProcess& terminal,
                                 const SeriesPlan& plan) {
  if (!terminal.configure(plan.terminal)) return std::nullopt;
  const std::string data = data_of_size(plan.request_bytes - SIGNATURE_BYTES);
  const std::wstring request = widened(data);
  const size_t reply_length = plan.terminal.reply_bytes - SIGNATURE_BYTES;
  const int warm_up = std::max(2, plan.rounds / 10);
  const size_t threads = thread_count();
  Series series;
  std::optional<CpuReading> library_end;  // of the measured library round still counting
  for (int i = 0; i < warm_up + plan.rounds; ++i) {
    const CpuReading floor_start = CpuReading::now();
    auto start = Clock::now();
    if (floor_exchange(request) != reply_length) {
      std::fprintf(stderr, "%s: the floor's exchange %d failed\n", plan.name, i);
      return std::nullopt;
    }
    const double floor = elapsed_ms(start);
    const CpuReading floor_end = CpuReading::now();
    const double floor_cpu = floor_end.own - floor_start.own;
    if (library_end) series.library_cpu_ms.back() += floor_end.others_since(*library_end);
    library_end.reset();
    Exchange exchange;
    if (plan.host_gap.count() == 0) {
      exchange = library_exchange(library, request, plan.timeout_ms);
    } else {
      library.send(request.c_str(), plan.timeout_ms);
      std::this_thread::sleep_for(plan.host_gap);
      exchange.reply_length = std::wcslen(library.wait());
    }
    if (exchange.reply_length != reply_length && exchange.reply_length != 0) {
      std::fprintf(stderr, "%s: a reply of %zu characters, not %zu\n", plan.name,
                   exchange.reply_length, reply_length);
      return std::nullopt;
    }
    if (i < warm_up) continue;
    series.floor_ms.push_back(floor);
    series.floor_cpu_ms.push_back(floor_cpu);
    if (exchange.reply_length == 0) {
      ++series.lost;
      continue;
    }
    series.library_ms.push_back(exchange.ms);
    series.library_cpu_ms.push_back(exchange.cpu_ms);
    library_end = exchange.end;
    series.send_heap = std::max(series.send_heap, exchange.send_heap);
    series.wait_heap = std::max(series.wait_heap, exchange.wait_heap);
  }
  if (library_end) {
    wait_for_threads_to_end(threads);  // no floor follows the last round
    series.library_cpu_ms.back() += CpuReading::now().others_since(*library_end);
  }
  return series;
}

// The peak heap of the wait per reply byte, less the wide text the host is handed (4 bytes a
// character): that text is the host's own copy.
double heap_beyond_wide_reply(const Series& series, size_t reply_bytes) {
  const size_t wide_reply = (reply_bytes - SIGNATURE_BYTES + 1) * sizeof(wchar_t);
  return (static_cast<double>(series.wait_heap) - static_cast<double>(wide_reply)) / reply_bytes;
}

void print_series(const SeriesPlan& plan, const Series& series) {
  const size_t reply_bytes = plan.terminal.reply_bytes;
  std::printf("%s (%d rounds)\n", plan.name, plan.rounds);
  if (series.lost > 0) std::printf("  replies lost: %zu of %d\n", series.lost, plan.rounds);
  if (plan.host_gap.count() > 0) return;
  std::printf("  library median %9.3f ms, p90 %9.3f ms\n", series.library_median(),
              percentile(series.library_ms, 0.9));
  std::printf("  floor   median %9.3f ms, p90 %9.3f ms\n", series.floor_median(),
              percentile(series.floor_ms, 0.9));
  std::printf("  ratio   median %9.2f,    p90 %9.2f\n", series.ratio(),
              percentile(series.library_ms, 0.9) / percentile(series.floor_ms, 0.9));
  std::printf("  CPU per exchange, median: library %9.1f us, floor %9.1f us, ratio %.2f\n",
              series.library_cpu_us(), series.floor_cpu_us(),
              series.library_cpu_us() / series.floor_cpu_us());
  std::printf("  peak heap of the wait: %.2f B per reply byte beyond the wide reply\n",
              heap_beyond_wide_reply(series, reply_bytes));
  std::printf("  peak heap of the send: %.2f B per request byte\n",
              static_cast<double>(series.send_heap) / plan.request_bytes);
}

// The median time of MD5 over size bytes, as signing a request of that size costs.
double md5_ms(size_t size) {
  const std::string bytes = data_of_size(size);
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    Md5State state;
    md5Init(&state);
    md5Update(&state, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    md5Finalize(&state);
    times.push_back(elapsed_ms(start));
  }
  return percentile(times, 0.5);
}

// CPU time of the whole process (the host and the library) while one exchange waits for a
// reply that never comes.
double idle_wait_cpu_ms(const Library& library) {
  const std::wstring request = widened(data_of_size(SMALL - SIGNATURE_BYTES));
  const double before = cpu_ms();
  library.send(request.c_str(), TIMEOUT_MS);
  const size_t length = std::wcslen(library.wait());
  const double spent = cpu_ms() - before;
  if (length != 0 || library.error_code() != 0) std::printf("  (no time-out reported!)\n");
  return spent;
}

// The series main runs, by their place in its list.
enum Plan {
  FAST,
  SLOW,
  ONCE_AT_ONCE,
  ONCE_LATER,
  MEDIUM_REQUEST,
  MEDIUM_REPLY,
  LARGE_REQUEST,
  LARGE_REPLY
};

bool goal(const char* what, double value, double limit) {
  const bool met = value <= limit;
  std::printf("  %-62s %8.3f (at most %.2f): %s\n", what, value, limit, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  TerminalProcess terminal;  // first, while this process has one thread
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const int large_rounds = std::max(5, rounds / 30);
  // A library that hangs ends the run instead of holding it; the terminal's process follows
  // when its pipe closes.
  alarm(static_cast<unsigned>(120 + rounds));
  Library library;
  if (!library.load()) {
    std::fprintf(stderr, "cannot load %s: %s\n", QOV_SHARED_LIBRARY_PATH, dlerror());
    return 2;
  }
  if (library.init(L"127.0.0.1", WIDE_KEY) != 0) return 2;

  const TerminalConfig fast{TerminalConfig::SIGNED_REPLY, 20, SMALL};
  const TerminalConfig slow{TerminalConfig::SIGNED_REPLY, 1000, SMALL};
  const TerminalConfig once{TerminalConfig::SIGNED_REPLY, -1, SMALL};
  const TerminalConfig medium_reply{TerminalConfig::SIGNED_REPLY, 20, MEDIUM};
  const TerminalConfig large_reply{TerminalConfig::SIGNED_REPLY, 20, LARGE};
  // In the order of the enumeration Plan.
  const std::vector<SeriesPlan> plans = {
      {"100 B both ways, terminal retries its call every 20 us", fast, SMALL, rounds},
      {"100 B both ways, terminal retries its call every 1 ms", slow, SMALL, rounds},
      {"100 B both ways, terminal never retries, host waits at once", once, SMALL,
       std::min(rounds, 50), LOST_TIMEOUT_MS},
      {"100 B both ways, terminal never retries, host waits 50 ms after the send", once, SMALL, 10,
       LOST_TIMEOUT_MS, std::chrono::milliseconds(50)},
      {"64 KiB request, 100 B reply (20 us terminal)", fast, MEDIUM, rounds / 3},
      {"100 B request, 64 KiB reply (20 us terminal)", medium_reply, SMALL, rounds / 3},
      {"16 MiB request, 100 B reply (20 us terminal)", fast, LARGE, large_rounds},
      {"100 B request, 16 MiB reply (20 us terminal)", large_reply, SMALL, large_rounds},
  };
  TerminalConfig silent = fast;
  silent.kind = TerminalConfig::NO_REPLY;
  TerminalConfig hang_up = fast;
  hang_up.kind = TerminalConfig::HANG_UP;
  if (!terminal.configure(silent)) return 2;
  const double no_call = idle_wait_cpu_ms(library);
  if (!terminal.configure(hang_up)) return 2;
  const double hung_up = idle_wait_cpu_ms(library);
  std::printf(
      "CPU time of a 3 s wait that gets no reply: %.2f ms when the terminal never calls "
      "back, %.2f ms when it calls back and hangs up\n",
      no_call, hung_up);

  std::vector<Series> results;
  for (const SeriesPlan& plan : plans) {
    const std::optional<Series> series = run_series(library, terminal, plan);
    if (!series) return 2;
    print_series(plan, *series);
    results.push_back(*series);
  }

  const double md5_large = md5_ms(LARGE);
  std::printf("MD5 of a 16 MiB request: %.3f ms\n", md5_large);
  for (const Plan plan : {FAST, SLOW}) {
    std::printf("CPU per exchange, %s: library %.1f us, floor %.1f us\n", plans[plan].name,
                results[plan].library_cpu_us(), results[plan].floor_cpu_us());
  }
  std::printf("Goals:\n");
  bool met = goal("CPU time of a 3 s wait, terminal never calls back (ms)", no_call, 10);
  met &= goal("CPU time of a 3 s wait, terminal calls back and hangs up (ms)", hung_up, 10);
  met &= goal("100 B, 20 us terminal: library / floor", results[FAST].ratio(), 1.3);
  met &= goal("100 B, 1 ms terminal: library / floor", results[SLOW].ratio(), 1.3);
  met &= goal("terminal that never retries: replies lost (waiting at once)",
              static_cast<double>(results[ONCE_AT_ONCE].lost), 0);
  met &= goal("terminal that never retries: replies lost (waiting 50 ms later)",
              static_cast<double>(results[ONCE_LATER].lost), 0);
  met &= goal("16 MiB request: library / floor", results[LARGE_REQUEST].ratio(), 1.2);
  met &= goal("16 MiB reply: library / floor", results[LARGE_REPLY].ratio(), 1.1);
  met &= goal("16 MiB reply: peak heap per reply byte beyond the wide reply",
              heap_beyond_wide_reply(results[LARGE_REPLY], LARGE), 4);

  library.release();
  return met ? 0 : 1;
}
