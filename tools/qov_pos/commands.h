// The commands of qov-pos, each given its own name as argv[0] and the arguments after it, and
// what they share.
#pragma once

#include <string>

namespace qov_cli {

// send: one signed transaction; its exit status.
int run_send(int argc, char** argv);

// ports: the serial ports discovery looks through.
int run_ports(int argc, char** argv);

// doctor: the checks for what stops a terminal from answering; 0 when all pass.
int run_doctor(int argc, char** argv);

// demo: one transaction with a simulated terminal on 127.0.0.1.
int run_demo(int argc, char** argv);

// history: the transactions a log directory records, one line each.
int run_history(int argc, char** argv);
extern const char* const HISTORY_USAGE;
extern const char* const HISTORY_HELP;

// Prints the usage and help of command (of all commands when empty); returns 0.
int print_help(const std::string& command);

// Reports a bad command line (as JSON too, when json) and returns the usage exit status.
int usage_error(const std::string& message, bool json);

}  // namespace qov_cli
