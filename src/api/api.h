// The exports as table rows: each family file holds one row per export and
// one-line export bodies that hand their row and arguments to the channel.
#ifndef KOB_API_H
#define KOB_API_H

#include "channel/transaction.h"
#include "KOBDrv32.h"

#include <stddef.h>
#include <stdint.h>

#define KOB_EXPORT_DEF extern "C" int32_t KOB_CALL

struct api_row {
    const char *name;
    uint16_t ordinal;
    int32_t code;               // command code, or first code of a channel block
    uint8_t sends;              // TX_SEND_* bits: which arguments are written
    uint8_t replies;            // number of out-parameters
    uint8_t reply_offset[8];    // block offset of each out-parameter's word, in argument order
    uint8_t per_channel;        // code = code + channel, channel 0 to 3
    uint16_t lock_ms, ack_ms;
    int32_t ack_failed_status;  // non-zero: InitializeKOB's own outcome
};

// Runs the row's transaction with word4 and word8 (written as the row's
// sends bits say) and out-parameters outs[0 .. replies-1].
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

#define W4  TX_SEND_WORD4
#define W48 (TX_SEND_WORD4 | TX_SEND_WORD8)
#define LOCK KOB_WAIT_LOCK_MS
#define ACK  KOB_WAIT_ACK_MS

#endif
