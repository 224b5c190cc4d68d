// Compiled twice: with QOV_STRICT_TRANSITIONS for the static library the tests link, without it
// for the shipped library, which must never abort a host's process over its own bookkeeping.
#include "core/exchange_lifecycle.h"

namespace qov {

bool abort_on_illegal_transition() {
#if defined(QOV_STRICT_TRANSITIONS) || !defined(NDEBUG)
  return true;
#else
  return false;
#endif
}

}  // namespace qov
