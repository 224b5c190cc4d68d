// What the fault and soak tests share: the process's own resources, the log a transaction
// leaves, the random seed, and the file-system faults a host's log directory can meet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace qov_soak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Open descriptors, threads and heap bytes in use of this process.
struct Resources {
  size_t descriptors = 0;
  size_t threads = 0;
  size_t heap_bytes = 0;
};

// The process's resources now.
Resources take_resources();

// Waits up to budget for the threads and descriptors of finished work to go (a timer's thread is
// detached and ends a moment after its task); the resources then.
Resources settle(const Resources& baseline, std::chrono::milliseconds budget);

// "descriptors a -> b, threads a -> b, heap a -> b": a line for the test's figures.
std::string describe(const Resources& before, const Resources& after);

// Milliseconds since start.
long long elapsed_ms(Clock::time_point start);

// The seed of the randomised rounds: QOV_SOAK_SEED when set, else a fresh one; printed once.
uint32_t soak_seed();

// A uniform integer in [low, high].
int uniform(std::mt19937& random, int low, int high);

// Counts named outcomes and prints them as "name=count".
class Tally {
 public:
  void add(const std::string& name) { ++counts[name]; }
  int count(const std::string& name) const;
  std::string text() const;

 private:
  std::map<std::string, int> counts;
};

// Reads what the library appends to the log files of one directory.
class LogWatch {
 public:
  explicit LogWatch(std::string directory) : directory(std::move(directory)) {}

  // The log text written since the last call (every file of the directory, in name order).
  std::string take_new();

 private:
  std::string directory;
  std::map<std::string, uintmax_t> seen;
};

// How many times needle occurs in text.
size_t occurrences(const std::string& text, const std::string& needle);

// A fresh directory below /tmp, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives this process mounts of its own, so that a read-only bind mount touches nobody else;
// call it before any thread exists. Returns what failed, empty on success.
std::string enter_private_mounts();

// What can happen to a log directory while a transaction runs.
enum class DirectoryFault { removed, read_only, replaced_by_file };

const char* fault_name(DirectoryFault fault);

// Does the fault to directory; returns what failed, empty on success. Read-only is a read-only
// bind mount of the directory onto itself (root ignores permission bits), or, for a user who is
// not root, the permission bits.
std::string apply_fault(DirectoryFault fault, const std::string& directory);

// Undoes the fault, leaving directory an empty writable directory again.
void undo_fault(DirectoryFault fault, const std::string& directory);

}  // namespace qov_soak
