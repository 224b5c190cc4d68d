// One complete USB exchange with a terminal that answers at once, beyond the design's three
// read windows, and the CPU time the process spends while a reply is awaited in vain. The
// terminal is a pseudo-terminal that discovery finds as a supported device in a fake device
// tree. After the usual table it prints both figures against their goals.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "serial/device_tree.h"
#include "serial_terminal.h"
#include "usb/qov_pos_usb.h"
#include "usb/recorder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The drain before the write on a quiet line, the first read of a reply shorter than 3072
// bytes (which waits out its window) and the quiet window that ends the reply.
constexpr double WINDOWS_MS = 3 * 300.0;
constexpr double EXCHANGE_GOAL_MS = 5.0;
constexpr int WAIT_MS = 3000;
constexpr double CPU_GOAL_MS = 10.0;

const std::string KEY = "benchmark-key";
const std::string REQUEST = "{\"command\":\"sale\",\"amount\":1250}";

// Every sample of every run, for the medians of the summary.
std::mutex g_samples_mutex;
std::vector<double> g_exchange_ms;
std::vector<double> g_cpu_ms;

void keep(std::vector<double>& samples, double value) {
  std::lock_guard<std::mutex> lock(g_samples_mutex);
  samples.push_back(value);
}

double median(std::vector<double> samples) {
  if (samples.empty()) return -1;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A terminal that takes a request as ended after 20 ms of quiet, well inside the first read
// window, and keeps only the latest exchanges.
qov_sim::SerialOptions line_options() {
  qov_sim::SerialOptions options;
  options.key = KEY;
  options.quiet = 20ms;
  options.remembered = 4;
  return options;
}

// A supported device on /dev/ttyUSB0 whose line is a pseudo-terminal serving reply to every
// request, and a connector; failed tells what went wrong setting it up.
struct Rig {
  explicit Rig(const qov_sim::Reply& reply) {
    system.add_usb_serial("ttyUSB0", "1-1", {"067b", "2303", "A1", "Prolific", "USB-Serial"});
    failed = terminal.open();
    if (!failed.empty()) return;
    system.add_device_file("ttyUSB0", terminal.path());
    terminal.set_default_reply(reply);
    failed = terminal.start();
    recorder.install(connector);
  }
  qov_test::FakeSystem system;
  qov_sim::SerialTerminal terminal{line_options()};
  std::string failed;
  qov_test::Recorder recorder;
  qov::PosUsbConnector connector{KEY};
};

void usb_exchange_beyond_windows(benchmark::State& state) {
  Rig rig(qov_sim::plain_reply("OK"));
  if (!rig.failed.empty()) {
    state.SkipWithError(rig.failed.c_str());
    return;
  }
  size_t replies = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    rig.connector.send_transaction(REQUEST, 5000);  // reads the reply before it returns
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    keep(g_exchange_ms, ms - WINDOWS_MS);
    state.SetIterationTime((ms - WINDOWS_MS) / 1e3);
    if (rig.recorder.seen().received.size() != ++replies) {
      state.SkipWithError("no reply");
      break;
    }
  }
}

void usb_wait_cpu_time(benchmark::State& state) {
  Rig rig(qov_sim::no_reply());
  if (!rig.failed.empty()) {
    state.SkipWithError(rig.failed.c_str());
    return;
  }
  rig.connector.set_auto_read_response_after_sending(false);
  int timeouts = 0;
  for (auto _ : state) {
    rig.connector.send_transaction(REQUEST, WAIT_MS);
    // The terminal has taken the request and is idle before the measurement begins.
    rig.terminal.wait_for_exchanges(static_cast<size_t>(timeouts) + 1, 5s);
    const double before = cpu_ms();
    rig.connector.read_response_with_thread();
    ++timeouts;
    const bool reported =
        rig.recorder.wait_for([&](const qov_test::Seen& s) { return s.timeouts == timeouts; });
    const double used = cpu_ms() - before;
    keep(g_cpu_ms, used);
    state.SetIterationTime(used / 1e3);
    if (!reported) {
      state.SkipWithError("no time-out");
      break;
    }
  }
}

void print_summary() {
  std::lock_guard<std::mutex> lock(g_samples_mutex);
  const double exchange = median(g_exchange_ms);
  const double cpu = median(g_cpu_ms);
  std::printf("\nUSB exchange (medians of all runs):\n");
  if (exchange >= 0) {
    std::printf(
        "  complete exchange beyond the three 300 ms windows: %.2f ms over %zu runs"
        " (goal < %.0f ms: %s)\n",
        exchange, g_exchange_ms.size(), EXCHANGE_GOAL_MS,
        exchange < EXCHANGE_GOAL_MS ? "met" : "NOT met");
  }
  if (cpu >= 0) {
    std::printf(
        "  CPU time during a %d ms wait with no reply: %.2f ms over %zu runs"
        " (goal < %.0f ms: %s)\n",
        WAIT_MS, cpu, g_cpu_ms.size(), CPU_GOAL_MS, cpu < CPU_GOAL_MS ? "met" : "NOT met");
  }
}

}  // namespace

BENCHMARK(usb_exchange_beyond_windows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(usb_wait_cpu_time)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
