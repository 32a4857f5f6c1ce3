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

// One exchange. false when the lock wait did not return 0 (an abandoned
// lock is released again): nothing was written, sent or finished.
// Otherwise true, after finish() has run and the lock is released.
bool exchange_run(const channel *ch, uint32_t lock_ms, uint32_t ack_ms, const exchange_ops *ops, void *ctx);

// Forgets the server identity last found gone (detach; tests).
void exchange_forget_gone(void);

#endif
