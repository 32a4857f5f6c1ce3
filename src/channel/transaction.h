// RunTransaction: the one exchange with the server that every call makes.
#ifndef KOB_CHANNEL_TRANSACTION_H
#define KOB_CHANNEL_TRANSACTION_H

#include <stdint.h>

#include "channel/channel.h"

extern const char KOB_MSG_LOCK_TIMEOUT[];
extern const char KOB_MSG_WAIT[];

// How raw bytes are held by the caller: one per byte, or one per 32-bit
// element (low 8 bits sent, reply bytes zero-extended).
enum raw_form { RAW_NONE = 0, RAW_BYTES, RAW_ELEMENTS };

enum {
    TX_SEND_WORD4 = 1,   // word4 goes to offset 4
    TX_SEND_WORD8 = 2    // word8 goes to offset 8
};

// One call, as an export describes it to RunTransaction.
struct tx_call {
    int32_t code;
    unsigned sends;                  // TX_SEND_* bits
    int32_t word4, word8;
    uint32_t lock_ms, ack_ms;
    // Reply words: reply_to[i] receives the word at offset 8 + 4 * i, stored
    // in that order; a NULL destination is skipped.
    unsigned replies;
    int32_t *reply_to[8];
    // Raw command bytes (Mcommand, McommandLong).
    raw_form raw;
    const void *raw_out;             // NULL: zero bytes are sent
    int32_t raw_out_count;           // < 1: nothing copied
    void *raw_in;
    int32_t raw_in_count;            // < 1: nothing copied
    // Non-zero: status for a failed acknowledge wait (or a request not
    // sent), returned without a message (InitializeKOB).
    int32_t ack_failed_status;
};

int32_t RunTransaction(const channel *ch, const tx_call *call);

#endif
