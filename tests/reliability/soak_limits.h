// The counts of the soak and race tests. The sanitized builds run the same counts unless noted.
// The wall time goes mostly to waiting: a cancel that meets a running read polls once a
// second until it has ended, and every USB exchange drains the line for one 300 ms read window
// and ends with another.
#pragma once

#include <cstddef>

namespace qov_soak {

// Init/release cycles of each kind after the warm-up.
constexpr int IP_CYCLES = 1000;
constexpr int USB_CYCLES = 1000;
// A USB cycle opens the port only every so often: each exchange drains the line for one
// 300 ms read window and ends with another.
constexpr int USB_FULL_EXCHANGE_EVERY = 100;

// Race rounds, split into shards that run as separate processes (in parallel where ctest may).
constexpr int IP_RACE_ROUNDS = 300;
constexpr int IP_RACE_SHARDS = 6;
constexpr int USB_RACE_ROUNDS = 150;
constexpr int USB_RACE_SHARDS = 6;
// A clean USB transaction after every so many race rounds (over IP after every round).
constexpr int USB_CLEAN_EVERY = 5;

// Rounds of a second host thread releasing or re-initialising during a wait.
constexpr int HOST_THREAD_ROUNDS_IP = 40;
constexpr int HOST_THREAD_ROUNDS_USB = 10;

// The flooded reply. ThreadSanitizer makes each of its bytes cost tens of times more (to read,
// verify, widen and compare), so it floods a quarter of it.
#ifdef QOV_SOAK_THREAD_SANITIZER
constexpr size_t FLOOD_BYTES = size_t{16} << 20;
#else
constexpr size_t FLOOD_BYTES = size_t{64} << 20;
#endif

}  // namespace qov_soak
