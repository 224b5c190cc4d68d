// MD5 throughput against OpenSSL's in the same run, and the cost of one request checksum.
// After the usual table it prints one line per size with the ratio ours / OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/fake_connector.h"
#include "core/md5.h"

namespace {

constexpr int SIZES[] = {64, 1024, 16384};
constexpr double GOAL_AT_16_KIB = 0.85;

std::vector<uint8_t> input_of(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

void md5_ours(benchmark::State& state) {
  const std::vector<uint8_t> input = input_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Md5State md5;
    md5Init(&md5);
    md5Update(&md5, input.data(), input.size());
    md5Finalize(&md5);
    benchmark::DoNotOptimize(md5.digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The digest is fetched once, as a caller that cares about speed does; EVP_md5() would look
// the implementation up again on every initialisation and dominate the small sizes.
void md5_openssl(benchmark::State& state) {
  const std::vector<uint8_t> input = input_of(static_cast<size_t>(state.range(0)));
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md5 == nullptr || context == nullptr) state.SkipWithError("no EVP MD5");
  for (auto _ : state) {
    if (EVP_DigestInit_ex(context, md5, nullptr) != 1 ||
        EVP_DigestUpdate(context, input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest, &length) != 1) {
      state.SkipWithError("EVP MD5 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(md5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void create_checksum_1_kib(benchmark::State& state) {
  const qov_test::FakeConnector connector("0123456789ABCDEF0123456789ABCDEF");
  const std::vector<uint8_t> bytes = input_of(1024);
  const std::string request(bytes.begin(), bytes.end());
  for (auto _ : state) benchmark::DoNotOptimize(connector.create_checksum(request));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}

// Prints as usual and keeps each benchmark's bytes per second for the summary: the median
// aggregate when repetitions are reported that way, else the single runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (run.error_occurred || rate == run.counters.end()) continue;
      if (run.run_type == Run::RT_Iteration) {
        single_rates[run.run_name.str()].push_back(rate->second.value);
      } else if (run.aggregate_name == "median") {
        median_rates[run.run_name.str()] = rate->second.value;
      }
    }
  }

  // The median rate of name, or 0 when it did not run.
  double rate_of(const std::string& name) {
    const auto median = median_rates.find(name);
    if (median != median_rates.end()) return median->second;
    std::vector<double>& values = single_rates[name];
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> single_rates;
  std::map<std::string, double> median_rates;
};

void print_ratios(RatioReporter& reporter) {
  std::printf("\nMD5 throughput, ours / OpenSSL EVP (median of repetitions):\n");
  for (int size : SIZES) {
    const double ours = reporter.rate_of("md5_ours/" + std::to_string(size));
    const double theirs = reporter.rate_of("md5_openssl/" + std::to_string(size));
    if (ours == 0 || theirs == 0) continue;
    std::printf("  %6d B: ours %8.1f MiB/s, OpenSSL %8.1f MiB/s, ratio %.3f\n", size,
                ours / (1 << 20), theirs / (1 << 20), ours / theirs);
    if (size == 16384) {
      std::printf("  goal at 16 KiB: ratio >= %.2f: %s\n", GOAL_AT_16_KIB,
                  ours / theirs >= GOAL_AT_16_KIB ? "met" : "NOT met");
    }
  }
}

}  // namespace

BENCHMARK(md5_ours)->Arg(SIZES[0])->Arg(SIZES[1])->Arg(SIZES[2]);
BENCHMARK(md5_openssl)->Arg(SIZES[0])->Arg(SIZES[1])->Arg(SIZES[2]);
BENCHMARK(create_checksum_1_kib);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratios(reporter);
  return 0;
}
