// qov-pos's own standard output, kept apart from what the library writes to descriptor 1.
#pragma once

#include <ostream>

namespace qov_cli {

// Moves standard output to a private descriptor and points descriptor 1 at standard error, so
// that the library's diagnostics land there; call it first thing, before any thread exists.
void claim_output();

// The stream of qov-pos's own output (text or JSON): the private descriptor once claimed.
std::ostream& out();

}  // namespace qov_cli
