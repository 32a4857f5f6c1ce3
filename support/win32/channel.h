// The channel as the tools see it: whether its server (the process named
// in the exchange record) has ended, the record's status, and a reset of
// an owed reply for a person who knows the server is gone.
#ifndef KOB_SUPPORT_WIN32_CHANNEL_H
#define KOB_SUPPORT_WIN32_CHANNEL_H

#include <windows.h>
#include <stdint.h>

#include "exchange_status.h"

namespace kob {

// Reads the record (without the access lock: a snapshot) and asks the
// system about its server.
channel_status read_channel_status();

struct channel_reset_outcome {
    bool locked = false;        // the access lock was taken (abandoned counts)
    channel_status before;      // what the record said under the lock
    bool settled = false;       // an owed reply was settled
};

// Under the access lock (at most lock_ms): an owed reply is settled
// (settled = sent; with a server of ours that has ended, the request is
// also cancelled, so that a server of ours that takes it later voids it).
// A reply owed by a server of ours that runs is left: it will come. false
// when the lock was not obtained (nothing was changed).
bool reset_channel(uint32_t lock_ms, channel_reset_outcome *out);

} // namespace kob

#endif
