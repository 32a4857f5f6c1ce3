// The locked exchange that every call, the register request and every
// unregister request make: lock, settle what an earlier exchange left,
// write, signal and wait, check that the acknowledgement is this
// exchange's, read, release.
//
// The request block is one slot and the acknowledge signal carries no
// identity, so the rule is: no request is written into the block while the
// server may still be working on an earlier one, and no timer decides that
// it has stopped. The exchange record (kob/exchange_record.h) tells, by
// sequence number, what was sent, what the server took and what it
// answered; with a server that keeps no record, what was sent and settled.
#ifndef KOB_CHANNEL_EXCHANGE_H
#define KOB_CHANNEL_EXCHANGE_H

#include <stdint.h>

#include "channel/channel.h"

// The outcome handed to finish().
enum {
    EXCHANGE_REPLY = 0,            // the block holds the server's reply to this request
    EXCHANGE_TIMEOUT = 258,        // no reply in time, the request voided, or not sent at all
    EXCHANGE_FAILED = 0xFFFFFFFFu  // the acknowledge wait itself failed
};

// A server that keeps no record: a reply owed to it is given up this long
// after its request went out (longer than twice the longest time-out).
enum { EXCHANGE_FOREIGN_OWED_MS = 60000 };

struct exchange_ops {
    // Writes the request into the block.
    void (*write)(unsigned char *block, const void *ctx);
    // Called with the lock still held, with one of EXCHANGE_*: reads the
    // reply (EXCHANGE_REPLY only) and whatever must be read from the block.
    void (*finish)(unsigned char *block, uint32_t outcome, void *ctx);
};

// What an exchange saw besides the status it ends in, for the call log:
// the lock, how an earlier request was settled, what became of this one.
// Only an exchange handed one notes anything (and reads the clock for it).
enum exchange_before {
    EXCHANGE_BEFORE_IDLE,        // nothing was outstanding
    EXCHANGE_BEFORE_LATE,        // an earlier request's reply was still to come or to be taken: taken
    EXCHANGE_BEFORE_WITHDRAWN,   // an earlier request the server never took was taken back
    EXCHANGE_BEFORE_CANCELLED,   // an earlier request the server might have been taking: set again, settled
    EXCHANGE_BEFORE_GONE,        // the server that took the earlier request has ended
    EXCHANGE_BEFORE_RESTARTED,   // a server of another kind owed it: one has started since
    EXCHANGE_BEFORE_EXPIRED,     // a server of another kind owed it: given up after EXCHANGE_FOREIGN_OWED_MS
    EXCHANGE_BEFORE_OWED         // an earlier reply is still owed: this request was not sent
};
enum exchange_fate {
    EXCHANGE_NOT_SENT,           // no lock, an earlier reply owed, or too little time left
    EXCHANGE_SENT_ANSWERED,      // the block held its reply
    EXCHANGE_SENT_VOIDED,        // the server that took it has ended: no reply
    EXCHANGE_SENT_WITHDRAWN,     // no reply in time; taken back before the server saw it
    EXCHANGE_SENT_OWED           // no reply in time (or the wait failed): the reply is owed
};
struct exchange_seen {
    uint32_t lock;               // the lock wait's result (OS_WAIT_*)
    uint8_t before, fate;        // exchange_before, exchange_fate
    bool short_of_time;          // settled, but less than half the time-out was left
    uint32_t before_seq;         // the earlier request's sequence, when one was outstanding
    uint32_t sent_seq;           // this request's sequence (0: not sent, or no record)
    uint32_t ack;                // this request's acknowledge wait (OS_WAIT_*), when it was sent
    uint64_t start_us, locked_us, settled_us, sent_us, woke_us;   // os_monotonic_us
};

// One exchange. false when the lock wait did not return 0 (an abandoned
// lock is released again): nothing was written, sent or finished.
// Otherwise true, after finish() has run and the lock is released. With
// `seen` (may be NULL), notes what it saw.
bool exchange_run(const channel *ch, uint32_t lock_ms, uint32_t ack_ms, const exchange_ops *ops, void *ctx,
                  exchange_seen *seen);

// Forgets the server identity last found gone (detach; tests).
void exchange_forget_gone(void);

#endif
