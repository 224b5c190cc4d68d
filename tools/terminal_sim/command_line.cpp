#include "command_line.h"

#include <getopt.h>

#include <algorithm>

namespace qov_tool {

namespace {

// getopt_long's return value for the long option of index i.
constexpr int LONG_BASE = 256;

std::string optstring_of(const std::vector<OptionRule>& rules) {
  // "-": other arguments come back in order, whatever POSIXLY_CORRECT says; ":": a missing value
  // is told apart from an unknown option, and getopt prints nothing of its own.
  std::string text = "-:";
  for (const OptionRule& rule : rules) {
    if (rule.letter == 0) continue;
    text += rule.letter;
    if (rule.has_arg == required_argument) text += ':';
    if (rule.has_arg == optional_argument) text += "::";
  }
  return text;
}

int index_of_letter(const std::vector<OptionRule>& rules, int letter) {
  const auto found = std::find_if(rules.begin(), rules.end(),
                                  [&](const OptionRule& rule) { return rule.letter == letter; });
  return found == rules.end() ? INVALID : static_cast<int>(found - rules.begin());
}

int index_of(const std::vector<OptionRule>& rules, int returned) {
  return returned >= LONG_BASE ? returned - LONG_BASE : index_of_letter(rules, returned);
}

// What an unknown option looked like: the whole argument for a long one, "-x" for a letter.
std::string unknown_text(char** argv) {
  if (optopt != 0 && optopt < LONG_BASE) return std::string("-") + static_cast<char>(optopt);
  return argv[optind - 1];
}

}  // namespace

bool CommandLine::has(int option) const {
  return std::any_of(arguments.begin(), arguments.end(),
                     [&](const Argument& argument) { return argument.option == option; });
}

CommandLine read_command_line(int argc, char** argv, const std::vector<OptionRule>& rules) {
  std::vector<option> longs;
  for (size_t i = 0; i < rules.size(); ++i) {
    longs.push_back({rules[i].name, rules[i].has_arg, nullptr, LONG_BASE + static_cast<int>(i)});
  }
  longs.push_back({nullptr, 0, nullptr, 0});
  const std::string letters = optstring_of(rules);
  CommandLine line;
  opterr = 0;
  optind = 0;  // a full restart of getopt's scan, for each command line read
  for (;;) {
    const int next = std::max(optind, 1);  // what getopt looks at, unless inside "-abc"
    const int c = getopt_long(argc, argv, letters.c_str(), longs.data(), nullptr);
    if (c == -1) {
      line.separator = next < argc && std::string(argv[next]) == "--";
      break;
    }
    if (c == 1) {
      line.arguments.push_back({POSITIONAL, optarg});
    } else if (c == ':') {
      line.arguments.push_back(
          {INVALID, rules[static_cast<size_t>(index_of(rules, optopt))].missing});
    } else if (c == '?') {
      line.arguments.push_back({INVALID, "unknown option " + unknown_text(argv)});
    } else {
      line.arguments.push_back({index_of(rules, c), optarg != nullptr ? optarg : ""});
    }
  }
  line.after_separator.assign(argv + optind, argv + argc);
  return line;
}

}  // namespace qov_tool
