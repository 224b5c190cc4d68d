// The key of qov-pos and qov-terminal-sim, read the same way by both: from a file, or from
// standard input, never from the command line.
#pragma once

#include <optional>
#include <string>

namespace qov_tool {

// Reads the key from file, or from standard input (without echo, after a prompt on standard
// error, when it is a terminal). One trailing line end (LF or CRLF) is dropped, since editors and
// echo add it; a key that still begins or ends with a blank or a line end is refused. Returns the
// key, or sets problem to why there is none.
std::optional<std::string> read_key(const std::optional<std::string>& file, std::string& problem);

// Everything that file holds, byte for byte ("-": standard input); or nothing, with problem set
// to why.
std::optional<std::string> read_file(const std::string& file, std::string& problem);

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret);

}  // namespace qov_tool
