// The command lines of qov-pos and qov-terminal-sim, read with getopt_long into what each
// program then walks in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qov_tool {

// One long option: its name, whether it takes a value (no_argument, required_argument or
// optional_argument), its one-letter form (0 for none), and what to say when its value is missing.
struct OptionRule {
  const char* name;
  int has_arg;
  char letter;
  const char* missing;
};

// Marks an argument that is no option; and one that is a usage error, its text as the value.
constexpr int POSITIONAL = -1;
constexpr int INVALID = -2;

// One argument: the index of its option in the rules (or POSITIONAL, or INVALID), and its value.
struct Argument {
  int option;
  std::string value;
};

struct CommandLine {
  std::vector<Argument> arguments;           // everything before "--", in the order given
  std::vector<std::string> after_separator;  // everything after "--"
  bool separator = false;                    // whether "--" was given

  // Whether the option of that index was given.
  bool has(int option) const;
};

// Reads argv[1] to argv[argc - 1] (argv[0] names the program or the command). Long options may
// be abbreviated and take their value as --name=VALUE or as the next argument; options and
// other arguments may come in any order.
CommandLine read_command_line(int argc, char** argv, const std::vector<OptionRule>& rules);

}  // namespace qov_tool
