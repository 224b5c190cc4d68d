// Where discovery looks for /dev and /sys. Internal to the library: only tests point it at a
// tree of their own; nothing reads it from the environment or from a file.
#pragma once

#include <string>

namespace serial {
namespace detail {

// Makes discovery read root + "/dev" and root + "/sys"; an empty root means the real system.
void set_system_root(std::string root);

// Returns the prefix set by set_system_root, empty by default.
std::string system_root();

}  // namespace detail
}  // namespace serial
