// The transaction of every call over the locked exchange (exchange.h):
// write the call's request, read its reply, classify the outcome.
#include "channel/transaction.h"
#include "kob/block.h"
#include "channel/error_text.h"
#include "channel/exchange.h"
#include "KOBDrv32.h"

#include <string.h>

const char KOB_MSG_LOCK_TIMEOUT[] = "Server timeout \nMake sure KOB32Srv has not been closed";
const char KOB_MSG_WAIT[] = "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT";

static void write_raw(unsigned char *to, const tx_call *c)
{
    int32_t n = c->raw_out_count < KOB_RAW_REQUEST_BYTES ? c->raw_out_count : KOB_RAW_REQUEST_BYTES;
    if (!c->raw_out) {
        // The size goes out as given; the bytes must not be whatever the
        // previous request, possibly another process's, left there.
        memset(to, 0, (size_t)n);
    } else if (c->raw == RAW_BYTES) {
        memcpy(to, c->raw_out, (size_t)n);
    } else {
        const int32_t *from = (const int32_t *)c->raw_out;
        for (int32_t i = 0; i < n; i++)
            to[i] = (unsigned char)(from[i] & 0xFF);
    }
}

static void write_request(unsigned char *block, const tx_call *c)
{
    kob_block_set_word(block, KOB_OFF_CODE, c->code);
    if (c->sends & TX_SEND_WORD4)
        kob_block_set_word(block, KOB_OFF_WORD4, c->word4);
    if (c->sends & TX_SEND_WORD8)
        kob_block_set_word(block, KOB_OFF_WORD8, c->word8);
    if (c->raw != RAW_NONE && c->raw_out_count > 0)
        write_raw(block + KOB_OFF_RAW_REQUEST, c);
}

static void read_reply(const unsigned char *block, const tx_call *c)
{
    for (unsigned i = 0; i < c->replies && i < KOB_REPLY_WORDS_MAX; i++)
        if (c->reply_to[i])
            *c->reply_to[i] = kob_block_word(block, KOB_OFF_REPLY_WORDS + 4 * i);
    if (c->raw == RAW_NONE || !c->raw_in || c->raw_in_count < 1)
        return;
    int32_t n = c->raw_in_count < KOB_RAW_REPLY_BYTES ? c->raw_in_count : KOB_RAW_REPLY_BYTES;
    const unsigned char *from = block + KOB_OFF_RAW_REPLY;
    if (c->raw == RAW_BYTES) {
        memcpy(c->raw_in, from, (size_t)n);
    } else {
        int32_t *to = (int32_t *)c->raw_in;
        for (int32_t i = 0; i < n; i++)
            to[i] = from[i];
    }
}

// What the locked exchange hands back for one call.
struct tx_state {
    const tx_call *call;
    int32_t result;
    bool wait_message;
};

static void tx_write(unsigned char *block, const void *ctx)
{
    write_request(block, ((const tx_state *)ctx)->call);
}

static void tx_finish(unsigned char *block, uint32_t outcome, void *ctx)
{
    tx_state *t = (tx_state *)ctx;
    const tx_call *c = t->call;
    bool classify = true;
    if (outcome == EXCHANGE_REPLY) {
        t->result = kob_block_word(block, KOB_OFF_CODE);
        read_reply(block, c);
    } else if (c->ack_failed_status) {
        t->result = c->ack_failed_status;   // no message: the error text stays
        classify = false;
    } else {
        t->result = (int32_t)outcome;
    }
    t->wait_message = classify && (t->result == KOB_WAIT_ABANDONED || t->result == KOB_WAIT_TIMEOUT);
    // The server's message lives in the block, so it is taken before the
    // lock goes; the fixed wait message needs no lock and is written after.
    if (classify && t->result != KOB_OK && !t->wait_message)
        CopyServerMessage(block);
}

static const exchange_ops TX_OPS = {tx_write, tx_finish};

int32_t RunTransaction(const channel *ch, const tx_call *c)
{
    tx_state t = {c, 0, false};
    if (!exchange_run(ch, c->lock_ms, c->ack_ms, &TX_OPS, &t)) {
        error_text_set(KOB_MSG_LOCK_TIMEOUT);
        return KOB_ERR_LOCK_TIMEOUT;
    }
    if (t.wait_message)
        error_text_set(KOB_MSG_WAIT);
    return t.result;
}
