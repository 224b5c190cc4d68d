// Times complete IP exchanges against a floor set, in the same run, by a bare client that makes
// the same two connections, and measures the CPU time a wait without a reply costs. Uses the
// fixed ports 9002 and 9005: run it in a network namespace of its own,
// `tests/run_in_netns.sh build/bench/ip_bench [rounds]`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ip/qov_pos_ip.h"
#include "ip_terminal.h"
#include "util/posix.h"

namespace {

constexpr const char* KEY = "bench-key";
const std::string REQUEST = "{\"amount\":1250,\"currency\":\"EUR\"}";
const std::string REPLY = "{\"result\":\"APPROVED\",\"code\":\"00\"}";
constexpr double EXCHANGE_GOAL_MS = 1.0;  // over the floor
constexpr double IDLE_CPU_GOAL_MS = 10.0;

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * (values.size() - 1))];
}

sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

// The floor: the two connections of an exchange and nothing else. Send and close, then listen,
// accept and read until the terminal closes.
bool bare_exchange(const std::string& request) {
  {
    qov_sys::UniqueFd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in terminal = ipv4("127.0.0.1", 9002);
    if (qov_sys::connect_fd(out.get(), reinterpret_cast<const sockaddr*>(&terminal),
                            sizeof terminal) != 0) {
      return false;
    }
    if (qov_sys::send_all(out.get(), request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
      return false;
    }
  }
  qov_sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in any = ipv4("0.0.0.0", 9005);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return false;
  }
  qov_sys::UniqueFd in(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  char buffer[3072];
  size_t total = 0;
  for (;;) {
    const ssize_t count = ::recv(in.get(), buffer, sizeof buffer, 0);
    if (count <= 0) break;
    total += static_cast<size_t>(count);
  }
  return total > 0;
}

struct Recorder {
  std::atomic<int> received{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> errors{0};
};

// CPU time of the whole process while one exchange waits timeout_ms for a reply that never comes.
double idle_wait_cpu_ms(qov::PosIpAddressConnector& connector, Recorder& recorder,
                        qov_sim::IpTerminal& terminal, qov_sim::Reply reply, int timeout_ms) {
  terminal.queue_reply(reply);
  const int timeouts_before = recorder.timeouts.load();
  const double before = cpu_ms();
  connector.send_transaction(REQUEST, timeout_ms);
  connector.read_response_with_thread();
  const double spent = cpu_ms() - before;
  if (recorder.timeouts.load() != timeouts_before + 1) std::printf("  (no time-out reported!)\n");
  return spent;
}

// A terminal on 127.0.0.1 that retries calling back every retry_interval; null when it cannot
// listen.
std::unique_ptr<qov_sim::IpTerminal> start_terminal(std::chrono::microseconds retry_interval) {
  qov_sim::Options options;
  options.key = KEY;
  options.retry_interval = retry_interval;
  auto terminal = std::make_unique<qov_sim::IpTerminal>(options);
  const std::string failure = terminal->start();
  if (failure.empty()) return terminal;
  std::fprintf(stderr, "cannot start the terminal (%s); run in a network namespace\n",
               failure.c_str());
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;

  // Calling back is retried until the host listens: often while exchanges are timed, so the
  // retry adds little to either series; once a millisecond while the idle wait is measured, so
  // the terminal's own retries (it runs in this process) do not count as the connector's.
  auto terminal = start_terminal(std::chrono::microseconds(50));
  if (!terminal) return 2;
  terminal->set_default_reply(qov_sim::signed_reply(REPLY, KEY));

  Recorder recorder;
  qov::PosIpAddressConnector connector("127.0.0.1", KEY);
  connector.init([] {}, [&](std::string) { ++recorder.received; }, [&] { ++recorder.timeouts; },
                 [&](qov::PosConnectorException) { ++recorder.errors; });
  connector.set_auto_read_response_after_sending(false);
  const std::string signed_request = qov_sim::sign(REQUEST, KEY);

  std::vector<double> exchange_ms;
  std::vector<double> floor_ms;
  const int warm_up = 20;
  for (int i = 0; i < warm_up + rounds; ++i) {
    // Alternate, so drift in the machine's load touches both series alike.
    auto start = Clock::now();
    if (!bare_exchange(signed_request)) {
      std::fprintf(stderr, "the bare client failed\n");
      return 2;
    }
    const double floor = elapsed_ms(start);
    const int received_before = recorder.received.load();
    start = Clock::now();
    connector.send_transaction(REQUEST, 3000);
    connector.read_response_with_thread();
    const double exchange = elapsed_ms(start);
    if (recorder.received.load() != received_before + 1) {
      std::fprintf(stderr, "exchange %d brought no reply\n", i);
      return 2;
    }
    if (i < warm_up) continue;
    floor_ms.push_back(floor);
    exchange_ms.push_back(exchange);
  }

  const double exchange_median = percentile(exchange_ms, 0.5);
  const double floor_median = percentile(floor_ms, 0.5);
  const bool exchange_met = exchange_median <= floor_median + EXCHANGE_GOAL_MS;
  std::printf("IP exchange, %d rounds, terminal answering at once:\n", rounds);
  std::printf("  connector  median %.3f ms, p90 %.3f ms\n", exchange_median,
              percentile(exchange_ms, 0.9));
  std::printf("  bare floor median %.3f ms, p90 %.3f ms\n", floor_median,
              percentile(floor_ms, 0.9));
  std::printf("  goal: median within floor + %.1f ms (%.3f ms): %s (+%.3f ms)\n", EXCHANGE_GOAL_MS,
              floor_median + EXCHANGE_GOAL_MS, exchange_met ? "met" : "MISSED",
              exchange_median - floor_median);

  terminal->stop();
  terminal = start_terminal(std::chrono::milliseconds(1));
  if (!terminal) return 2;
  const double no_call =
      idle_wait_cpu_ms(connector, recorder, *terminal, qov_sim::no_reply(), 3000);
  const double hung_up =
      idle_wait_cpu_ms(connector, recorder, *terminal, qov_sim::connect_and_close_reply(), 3000);
  const bool idle_met = no_call < IDLE_CPU_GOAL_MS && hung_up < IDLE_CPU_GOAL_MS;
  std::printf("3 s wait that gets no reply, CPU time of the process (goal: under %.0f ms):\n",
              IDLE_CPU_GOAL_MS);
  std::printf("  terminal never calls back:        %.3f ms: %s\n", no_call,
              no_call < IDLE_CPU_GOAL_MS ? "met" : "MISSED");
  std::printf("  terminal calls back and hangs up: %.3f ms: %s\n", hung_up,
              hung_up < IDLE_CPU_GOAL_MS ? "met" : "MISSED");

  connector.release();
  terminal->stop();
  return exchange_met && idle_met ? 0 : 1;
}
