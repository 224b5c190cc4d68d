// The replies the simulated terminal plays: one from command-line flags, or a script file of
// one reply per line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ip_terminal.h"

namespace qov_sim {

// Parses one reply description, "[delay=MS] [chunks=N] [gap=MS] MODE [TEXT]", where MODE is
// approve, decline, ok, xml, plain, bad-hash, silence, close or never. Returns the reply, or
// sets error to what was expected.
std::optional<Reply> parse_reply(const std::string& line, const std::string& key,
                                 std::string& error);

// Reads a script file: one reply per line, blank lines and lines starting with '#' skipped.
// A bad line sets error to "FILE:LINE: what was expected" and returns nothing.
std::optional<std::vector<Reply>> read_script(const std::string& path, const std::string& key,
                                              std::string& error);

// The modes, as documented in --help.
extern const char* const REPLY_MODES_HELP;

}  // namespace qov_sim
