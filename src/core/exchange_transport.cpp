#include "core/exchange_transport.h"

namespace qov {

ExchangeLifecycle::Outcome read_reply(const ExchangeLifecycle& exchange,
                                      ExchangeTransport& transport,
                                      ExchangeLifecycle::Progress& progress) {
  for (;;) {
    // Bytes a wait found ready are received before the reader decides on them.
    if (!transport.read_chunk(progress) && transport.wait_for_bytes(progress)) continue;
    const ExchangeLifecycle::Outcome outcome = exchange.decide(progress);
    if (outcome != ExchangeLifecycle::Outcome::going_on) return outcome;
  }
}

}  // namespace qov
