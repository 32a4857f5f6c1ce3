// The signalled half of every exchange, and the one fact it must share
// across clients: whether an earlier exchange still owes its reply.
//
// The request block is a single slot, and the acknowledge signal says only
// "a reply was written", not whose. An exchange that stops waiting before
// the server acknowledges leaves a reply owed: the server will still write
// it over the block and set the signal, and the next exchange of any client
// would take that acknowledgement for its own reply. So the exchange that
// gives up records the owed reply in a small named mapping that every
// client of this library shares, and the next exchange first waits for that
// acknowledgement before it writes its own request.
#ifndef KOB_CHANNEL_EXCHANGE_H
#define KOB_CHANNEL_EXCHANGE_H

#include <stdint.h>

#include "kob/exchange_record.h"

// Called with the access lock held, before the request is written. Settles
// a reply an earlier exchange still owes: waits for its acknowledgement
// within ack_ms, or gives it up once its window has run out. true when the
// caller may send, with *left the part of ack_ms still to wait; false when
// the owed reply did not come in time (nothing may be written or sent).
bool exchange_settle(uint32_t ack_ms, uint32_t *left);

// Called with the access lock held, after the request is written: sets the
// request signal and waits up to `left` ms for the acknowledgement, the
// owed reply recorded first and cleared once it came. ack_ms is the call's
// whole acknowledge time-out, which sets the window. Returns the wait result.
uint32_t exchange_signal(uint32_t left, uint32_t ack_ms);

// Called with the access lock held by the attach step that created the
// shared record: no client was left to record a reply owed, but an
// acknowledgement may still be pending from one that unloaded before its
// reply came. Unless a reply is recorded owed by now, the next settle
// clears the signal once.
void exchange_mark_unknown(void);

#endif
