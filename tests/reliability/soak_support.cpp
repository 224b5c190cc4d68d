/*
 * Measures what the test process holds (descriptors, threads, heap), reads what was newly added to
 * log files, and breaks and restores a log directory on purpose. For a leak check, one snapshot
 * serves as baseline and settle takes the later one once the work has wound down. The mount and
 * fault helpers return an empty string on success and otherwise a text saying what failed. As
 * root, the read-only fault needs enter_private_mounts to have succeeded first in the same
 * process.
 */
#include "soak_support.h"

#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/proc_entries.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOV_SOAK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Tested in a nested #if because a compiler without __has_feature could not parse the call in the
// same condition.
#define QOV_SOAK_SANITIZER_HEAP 1
#endif
#endif
#ifdef QOV_SOAK_SANITIZER_HEAP
// From the sanitizers' runtime (their header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qov_soak {

namespace fs = std::filesystem;

namespace {

size_t heap_in_use() {
#ifdef QOV_SOAK_SANITIZER_HEAP
  // The sanitizers own the allocator: malloc's own statistics say nothing there.
  return __sanitizer_get_current_allocated_bytes();
#elif __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 info = ::mallinfo2();
  // uordblks leaves out blocks that malloc maps directly, which hblkhd counts; without it a large
  // leaked buffer would not show.
  return info.uordblks + info.hblkhd;
#else
  // Older glibc has only the int-sized form; a soak's heap stays far below where it wraps.
  const struct mallinfo info = ::mallinfo();
  // Going through unsigned keeps a count between 2 and 4 GiB right; a negative int cast straight
  // to size_t would turn into a huge number.
  return static_cast<size_t>(static_cast<unsigned>(info.uordblks)) +
         static_cast<unsigned>(info.hblkhd);
#endif
}

// Reads errno, so it must run before any other call that may change it.
std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Set once this process has mounts of its own: only then may a test mount anything.
bool g_private_mounts = false;

}  // namespace

Resources take_resources() {
  Resources now;
  // The listing's own descriptor is one of the entries.
  now.descriptors = static_cast<size_t>(qov_test::count_entries("/proc/self/fd") - 1);
  now.threads = static_cast<size_t>(qov_test::count_entries("/proc/self/task"));
  now.heap_bytes = heap_in_use();
  return now;
}

// Polls every 10 ms until threads and descriptors are down to the baseline or the budget is spent.
// Heap is not waited for, and running out of time is not reported: the caller must compare the
// result itself.
Resources settle(const Resources& baseline, std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  Resources now = take_resources();
  while ((now.threads > baseline.threads || now.descriptors > baseline.descriptors) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    now = take_resources();
  }
  return now;
}

std::string describe(const Resources& before, const Resources& after) {
  // Six 20-digit numbers and 41 characters of text make 161, so the line fits.
  char line[200];
  std::snprintf(line, sizeof line, "descriptors %zu -> %zu, threads %zu -> %zu, heap %zu -> %zu",
                before.descriptors, after.descriptors, before.threads, after.threads,
                before.heap_bytes, after.heap_bytes);
  return line;
}

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

uint32_t soak_seed() {
  // The static initialiser runs once, so every caller in the process gets the same seed and it is
  // printed a single time. A given text that is not a number counts as 0.
  static const uint32_t seed = [] {
    const char* given = std::getenv("QOV_SOAK_SEED");
    const uint32_t chosen = given != nullptr
                                ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10))
                                : std::random_device()();
    std::printf("soak seed %u (set QOV_SOAK_SEED to repeat a run)\n", chosen);
    return chosen;
  }();
  return seed;
}

// Both ends are included; low must not exceed high.
int uniform(std::mt19937& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

int Tally::count(const std::string& name) const {
  const auto found = counts.find(name);
  return found == counts.end() ? 0 : found->second;
}

std::string Tally::text() const {
  std::string line;
  for (const auto& [name, count] : counts) {
    if (!line.empty()) line += ' ';
    line += name + "=" + std::to_string(count);
  }
  return line;
}

// Returns only what was added since the last call: a file read up to byte 100 that has grown to
// 140 yields its last 40 bytes. A directory that cannot be listed yields an empty text.
std::string LogWatch::take_new() {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  // Listing order is unspecified; sorting makes the joined text follow the file names.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& file : files) {
    uintmax_t& offset = seen[file.string()];
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    const std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Advances by the bytes really read, so what is written during the read is left for the next
    // call.
    offset += added.size();
    text += added;
  }
  return text;
}

// Overlapping matches count too, as the search resumes one character on: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/qov-soak-XXXXXX";
  // mkdtemp fills in the pattern in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  // A new namespace can still share mount events with the old one; making the whole tree private
  // keeps the tests' mounts from spreading to the rest of the system.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private");
  g_private_mounts = true;
  return "";
}

const char* fault_name(DirectoryFault fault) {
  switch (fault) {
    case DirectoryFault::removed:
      return "removed";
    case DirectoryFault::read_only:
      return "read-only";
    case DirectoryFault::replaced_by_file:
      return "replaced by a file";
  }
  return "?";
}

namespace {

// The library's sink may make the directory again between two steps: tried a few times.
std::string remove_then(const std::string& directory, bool make_file) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code error;
    fs::remove_all(directory, error);
    // An entry created during the removal can make it fail; the next attempt starts over.
    if (error) continue;
    if (!make_file) return "";
    std::ofstream(directory) << "not a directory\n";
    // If a directory reappeared first, the stream could not open it, so this check fails and the
    // loop removes it again.
    if (fs::is_regular_file(directory, error)) return "";
  }
  return make_file ? "the file was not made" : "the directory was not removed";
}

std::string make_read_only(const std::string& directory) {
  // Root is not held back by permission bits, so chmod serves only other users and root gets a
  // read-only mount.
  if (::geteuid() != 0) {
    std::error_code error;
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec, error);
    return error ? "chmod: " + error.message() : "";
  }
  if (!g_private_mounts) return "no mounts of this process's own for a read-only bind";
  // The directory is bound onto itself to become a mount of its own; the read-only flag needs the
  // second, remounting call, as a plain bind ignores it.
  if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return failed("bind");
  }
  if (::mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
      0) {
    // The text is built before the unmount, which could overwrite errno.
    const std::string what = failed("remount read-only");
    ::umount2(directory.c_str(), MNT_DETACH);
    return what;
  }
  return "";
}

}  // namespace

std::string apply_fault(DirectoryFault fault, const std::string& directory) {
  switch (fault) {
    case DirectoryFault::removed:
      return remove_then(directory, false);
    case DirectoryFault::replaced_by_file:
      return remove_then(directory, true);
    case DirectoryFault::read_only:
      return make_read_only(directory);
  }
  return "unknown fault";
}

// Lifts the read-only state first, since nothing could be deleted under it, then leaves a fresh,
// empty directory whatever the fault was. Earlier contents are lost and errors are ignored.
void undo_fault(DirectoryFault fault, const std::string& directory) {
  std::error_code ignored;
  if (fault == DirectoryFault::read_only) {
    if (::geteuid() == 0 && g_private_mounts) {
      ::umount2(directory.c_str(), MNT_DETACH);
    } else {
      fs::permissions(directory, fs::perms::owner_all, ignored);
    }
  }
  fs::remove_all(directory, ignored);
  fs::create_directories(directory, ignored);
}

}  // namespace qov_soak
