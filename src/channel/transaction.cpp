// The transaction of every call over the locked exchange (exchange.h):
// write the call's request, read its reply, classify the outcome.
#include "channel/transaction.h"
#include "kob/block.h"
#include "channel/error_text.h"
#include "channel/exchange.h"
#include "log/call_log.h"
#include "KOBDrv32.h"

#include <string.h>

const char KOB_MSG_LOCK_TIMEOUT[] = "Server timeout \nMake sure KOB32Srv has not been closed";
const char KOB_MSG_WAIT[] = "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT";

// The call: its row and its arguments, and what the locked exchange hands
// back for it.
struct tx_state {
    const tx_row *row;
    const tx_args *args;
    int32_t result;
    bool wait_message;
    call_reply *log;   // with the call log on: what the log takes from the block
};

static void write_raw(unsigned char *to, const kob_command &c, const tx_args *a)
{
    int32_t n = kob_raw_request_count(c, a->word4);
    if (!a->raw_out) {
        // The size goes out as given; the bytes must not be whatever the
        // previous request, possibly another process's, left there.
        memset(to, 0, (size_t)n);
    } else if (c.raw == KOB_RAW_BYTES) {
        memcpy(to, a->raw_out, (size_t)n);
    } else {
        const int32_t *from = (const int32_t *)a->raw_out;
        for (int32_t i = 0; i < n; i++)
            to[i] = (unsigned char)(from[i] & 0xFF);
    }
}

static void write_request(unsigned char *block, const tx_state *t)
{
    const kob_command &c = t->row->command;
    const tx_args *a = t->args;
    kob_block_set_word(block, KOB_OFF_CODE, c.code + a->channel);
    if (c.sends & KOB_SENDS_WORD4)
        kob_block_set_word(block, KOB_OFF_WORD4, a->word4);
    if (c.sends & KOB_SENDS_WORD8)
        kob_block_set_word(block, KOB_OFF_WORD8, a->word8);
    if (c.sends & KOB_SENDS_RAW)
        write_raw(block + KOB_OFF_RAW_REQUEST, c, a);
}

static void read_reply(const unsigned char *block, const tx_state *t)
{
    const kob_command &c = t->row->command;
    const tx_args *a = t->args;
    for (unsigned i = 0; i < c.replies && i < KOB_REPLY_WORDS_MAX; i++)
        if (a->reply_to[i])
            *a->reply_to[i] = kob_block_word(block, KOB_OFF_REPLY_WORDS + 4 * i);
    int32_t n = kob_raw_reply_count(c, a->word8);
    if (!a->raw_in || n == 0)
        return;
    const unsigned char *from = block + KOB_OFF_RAW_REPLY;
    if (c.raw == KOB_RAW_BYTES) {
        memcpy(a->raw_in, from, (size_t)n);
    } else {
        int32_t *to = (int32_t *)a->raw_in;
        for (int32_t i = 0; i < n; i++)
            to[i] = from[i];
    }
}

static void tx_write(unsigned char *block, const void *ctx)
{
    write_request(block, (const tx_state *)ctx);
}

static void tx_finish(unsigned char *block, uint32_t outcome, void *ctx)
{
    tx_state *t = (tx_state *)ctx;
    bool classify = true;
    if (outcome == EXCHANGE_REPLY) {
        t->result = kob_block_word(block, KOB_OFF_CODE);
        read_reply(block, t);
        if (t->log) {
            const kob_command &c = t->row->command;
            for (unsigned i = 0; i < c.replies && i < KOB_REPLY_WORDS_MAX; i++)
                t->log->words[i] = kob_block_word(block, KOB_OFF_REPLY_WORDS + 4 * i);
            memcpy(t->log->raw, block + KOB_OFF_RAW_REPLY, (size_t)kob_raw_reply_count(c, t->args->word8));
        }
    } else if (t->row->ack_failed_status) {
        t->result = t->row->ack_failed_status;   // no message: the error text stays
        classify = false;
    } else {
        t->result = (int32_t)outcome;
    }
    t->wait_message = classify && (t->result == KOB_WAIT_ABANDONED || t->result == KOB_WAIT_TIMEOUT);
    // The server's message lives in the block, so it is taken before the
    // lock goes; the fixed wait message needs no lock and is written after.
    if (classify && t->result != KOB_OK && !t->wait_message) {
        CopyServerMessage(block);
        if (t->log) {
            // The message as this call took it: the process-wide text may
            // hold another thread's by the time the line is written.
            t->log->text_kind = CALL_TEXT_SERVER;
            memcpy(t->log->text, block + KOB_OFF_REPLY_TEXT, KOB_REPLY_TEXT_SIZE);
        }
    }
}

static const exchange_ops TX_OPS = {tx_write, tx_finish};

static int32_t run(const channel *ch, const tx_row *row, const tx_args *args, call_capture *log)
{
    tx_state t = {row, args, 0, false, log ? &log->reply : NULL};
    const kob_command &c = row->command;
    if (!exchange_run(ch, kob_command_lock_ms(c), kob_command_ack_ms(c), &TX_OPS, &t, log ? &log->seen : NULL)) {
        error_text_set(KOB_MSG_LOCK_TIMEOUT);
        if (log)
            log->reply.text_kind = CALL_TEXT_LOCK;
        return KOB_ERR_LOCK_TIMEOUT;
    }
    if (t.wait_message) {
        error_text_set(KOB_MSG_WAIT);
        if (log)
            log->reply.text_kind = CALL_TEXT_WAIT;
    }
    return t.result;
}

// Apart, so that its buffers are on the stack only while the log is on.
static __attribute__((noinline)) int32_t run_logged(const channel *ch, const tx_row *row, const tx_args *args)
{
    call_capture c;
    call_log_begin(&c);
    int32_t status = run(ch, row, args, &c);
    call_log_call(row, args, &c, status);   // the lock is released: a slow disk holds nobody up
    return status;
}

int32_t RunTransaction(const channel *ch, const tx_row *row, const tx_args *args)
{
    if (call_log_on())
        return run_logged(ch, row, args);
    return run(ch, row, args, NULL);
}
