// The exports as table rows: each family file holds one row per export and
// one-line export bodies that hand their row and arguments to the channel.
#ifndef KOB_API_H
#define KOB_API_H

#include "kob/block.h"
#include "channel/transaction.h"
#include "KOBDrv32.h"

#include <stddef.h>
#include <stdint.h>

#define KOB_EXPORT_DEF extern "C" int32_t KOB_CALL

struct api_row {
    const char *name;
    int32_t code;               // command code, or first code of a channel block
    uint8_t sends;              // TX_SEND_* bits: which arguments are written
    uint8_t replies;            // reply words read, from offset 8 on
    uint16_t lock_ms, ack_ms;
    int32_t ack_failed_status;  // non-zero: InitializeKOB's own outcome
};

// Short names for the table columns.
enum {
    API_SENDS_4 = TX_SEND_WORD4,
    API_SENDS_4_8 = TX_SEND_WORD4 | TX_SEND_WORD8,
    API_LOCK_MS = KOB_WAIT_LOCK_MS,
    API_ACK_MS = KOB_WAIT_ACK_MS
};

// Runs the row's transaction with word4 and word8 (written as the row's
// sends bits say); outs[i] receives the reply word at offset 8 + 4 * i.
int32_t api_call(const api_row *row, int32_t word4, int32_t word8, int32_t *const *outs);
// A per-channel NQ7 call: refuses a channel outside 0 to 3 before anything
// is sent, then runs the row with code + channel.
int32_t api_channel_call(const api_row *row, int32_t device, int32_t channel,
                         int32_t value, int32_t *const *outs);

static inline int32_t api_get(const api_row *row, int32_t device, int32_t *out)
{
    int32_t *outs[1] = {out};
    return api_call(row, device, 0, outs);
}

#endif
