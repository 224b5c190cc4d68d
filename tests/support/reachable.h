// Programs that a test runs as another user (nobody): the build tree may lie under a directory
// only its owner can enter, so the program and the shared library it loads are copied into a
// directory under /tmp that every user can reach.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace qov_test {

// A copy of program beside a copy of library under its SONAME; LD_LIBRARY_PATH, which the loader
// searches before the build tree's RUNPATH, points the copy and its children at it.
class ReachableProgram {
 public:
  ReachableProgram(const std::string& program, const std::string& library) {
    char pattern[] = "/tmp/qov-reachable-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    directory = pattern;
    ::chmod(pattern, 0755);
    namespace fs = std::filesystem;
    const fs::path copy = directory / fs::path(program).filename();
    std::error_code error;
    fs::copy_file(program, copy, error);
    fs::copy_file(library, directory / "libQOV_POS_SDK_CORE.so.1", error);
    ::setenv("LD_LIBRARY_PATH", directory.c_str(), 1);
    path = copy.string();
  }
  ~ReachableProgram() {
    std::error_code error;
    if (!directory.empty()) std::filesystem::remove_all(directory, error);
  }
  ReachableProgram(const ReachableProgram&) = delete;
  ReachableProgram& operator=(const ReachableProgram&) = delete;

  // The copy's path; empty when it could not be made.
  std::string path;

 private:
  std::filesystem::path directory;
};

}  // namespace qov_test
