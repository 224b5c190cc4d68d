// What a transport gives the one reading loop that both connectors share, and that loop.
#pragma once

#include "core/exchange_lifecycle.h"

namespace qov {

// One transport's side of reading a reply: receiving what is ready and waiting for more. The
// reading loop owns the order and the decisions; the transport keeps its own slices, windows,
// timer and registrations.
class ExchangeTransport {
 public:
  using Progress = ExchangeLifecycle::Progress;

  virtual ~ExchangeTransport() = default;

  // Receives what is ready into the reply, updating progress; true when the receive brought
  // bytes or an ending, which the reader decides on before it waits again.
  virtual bool read_chunk(Progress& progress) = 0;

  // Waits until bytes are ready or the current slice or window ends; true when they are ready,
  // to be received before anything is decided.
  virtual bool wait_for_bytes(Progress& progress) = 0;

 protected:
  ExchangeTransport() = default;
  ExchangeTransport(const ExchangeTransport&) = default;
  ExchangeTransport& operator=(const ExchangeTransport&) = default;
};

// The one reading loop: receives what is ready, waits for more when nothing was, and asks
// exchange's decide after every receive that brought something and every wait that found
// nothing, until it ends the read; what progress holds then is what arrived.
ExchangeLifecycle::Outcome read_reply(const ExchangeLifecycle& exchange,
                                      ExchangeTransport& transport,
                                      ExchangeLifecycle::Progress& progress);

}  // namespace qov
