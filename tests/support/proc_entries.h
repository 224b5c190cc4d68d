// Counts what this process holds, through /proc.
#pragma once

#include <dirent.h>

namespace qov_test {

// Counts the entries of a /proc directory of this process.
inline int count_entries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace qov_test
