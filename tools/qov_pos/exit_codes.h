// Exit statuses of qov-pos, one per outcome class, so that scripts can branch on them.
#pragma once

namespace qov_cli {

constexpr int EXIT_REPLY = 0;            // a verified reply was printed
constexpr int EXIT_USAGE = 64;           // bad command line or key source
constexpr int EXIT_NO_REPLY = 3;         // time-out, or a reply of an unknown form
constexpr int EXIT_CANCELLED = 4;        // Ctrl-C cancelled the send or the wait
constexpr int EXIT_INTERRUPTED = 130;    // a second Ctrl-C: exited at once, as the shell's 128 + 2
constexpr int EXIT_INVALID_INPUT = 5;    // the library refused an argument (codes -10001, -10002)
constexpr int EXIT_CONNECTION = 6;       // the terminal not reached, address refused (1, 4, 9)
constexpr int EXIT_IO = 7;               // reading or writing failed (codes 2, 3, 5, 6)
constexpr int EXIT_INVALID_ADDRESS = 8;  // the address is neither IPv4 nor IPv6 (code 7)
constexpr int EXIT_INVALID_HASH = 9;     // the reply's signature did not verify (code 8)
constexpr int EXIT_INTERNAL = 10;        // any other failure (codes -10003, -10004)
constexpr int EXIT_DOCTOR_FOUND = 1;     // doctor: at least one check failed

// Maps a library error code to the exit status of its class.
inline int exit_status_for(int code) {
  switch (code) {
    case -10001:
    case -10002:
      return EXIT_INVALID_INPUT;
    case 1:
    case 4:
    case 9:
      return EXIT_CONNECTION;
    case 2:
    case 3:
    case 5:
    case 6:
      return EXIT_IO;
    case 7:
      return EXIT_INVALID_ADDRESS;
    case 8:
      return EXIT_INVALID_HASH;
    default:
      return EXIT_INTERNAL;
  }
}

}  // namespace qov_cli
