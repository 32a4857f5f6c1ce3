// RunTransaction: the one exchange with the server that every call makes.
#ifndef KOB_CHANNEL_TRANSACTION_H
#define KOB_CHANNEL_TRANSACTION_H

#include <stdint.h>

#include "channel/channel.h"
#include "kob/commands.h"

extern const char KOB_MSG_LOCK_TIMEOUT[];
extern const char KOB_MSG_WAIT[];

// One export as its family table describes it: its command as the shared
// command table gives it (what it sends and reads, and its two waits, 0
// meaning the default), its place in the family's enum, and what the
// library adds.
struct tx_row {
    kob_command command;
    uint8_t index;              // the row's place in its family's enum (checked at build time)
    // Non-zero: the status for a reply that did not come (or a request
    // not sent), returned without a message (InitializeKOB).
    int32_t ack_failed_status;
};

// What one call passes besides its row.
struct tx_args {
    int32_t channel;            // a per-channel command: added to the row's code
    int32_t word4, word8;       // written as the row's sends bits say
    // reply_to[i] receives the word at offset 8 + 4 * i, stored in that
    // order; a NULL destination is skipped.
    int32_t *reply_to[KOB_REPLY_WORDS_MAX];
    // Raw commands: word4 bytes (or elements) of raw_out are sent (NULL:
    // that many zero bytes), word8 bytes (or elements) go to raw_in (NULL:
    // none); a count below 1 copies nothing.
    const void *raw_out;
    void *raw_in;
};

int32_t RunTransaction(const channel *ch, const tx_row *row, const tx_args *args);

#endif
