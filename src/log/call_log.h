// The call log: with KOBDRV_LOG set at load, one JSON line per exported
// call (format: kob/call_log.h and README.md), the load and the unload
// included. Off, it costs the one look at the environment at load and a
// test of one flag per call.
//
// A line tells what the call saw apart from what the server said: the lock,
// how an earlier request was settled, whether this one was sent and what
// became of it; the request as sent and the reply as read, the status and
// the message the call put into the error text (taken inside the call, not
// from the process-wide text that another thread may have replaced), and
// the times. It is built on the stack in a fixed buffer and written after
// the access lock is released: a slow disk never holds the bus up.
#ifndef KOB_LOG_CALL_LOG_H
#define KOB_LOG_CALL_LOG_H

#include <stdint.h>

#include "channel/exchange.h"
#include "channel/transaction.h"
#include "kob/block.h"

extern bool call_log_is_on;

static inline bool call_log_on(void)
{
    return call_log_is_on;
}

// Which message a call left in the error text.
enum call_text {
    CALL_TEXT_NONE,       // none (success, or InitializeKOB's 1000101)
    CALL_TEXT_SERVER,     // the server's, copied under the lock: call_reply::text
    CALL_TEXT_WAIT,       // the wait message
    CALL_TEXT_LOCK,       // the lock time-out message
};

// What the transaction read for the log while it held the lock.
struct call_reply {
    uint8_t text_kind;                          // call_text
    int32_t words[KOB_REPLY_WORDS_MAX];
    uint8_t raw[KOB_RAW_REPLY_BYTES];
    char text[KOB_REPLY_TEXT_SIZE];
};

// One call as the log sees it.
struct call_capture {
    uint64_t start_utc;
    exchange_seen seen;
    call_reply reply;
};

// At load, before anything else: reads KOBDRV_LOG and opens the file.
void call_log_open(void *module);
// At unload, after the unload line.
void call_log_close(void);

// The start of a call: its time.
void call_log_begin(call_capture *c);
// A call's line, after the lock is released.
void call_log_call(const tx_row *row, const tx_args *args, const call_capture *c, int32_t status);
// A call the library refused before the exchange, with the "what" of its
// "function <name> \nCommand aborted, <what>" message.
void call_log_refused(const tx_row *row, const tx_args *args, int32_t status, const char *what);

// GetLastErrorText's line: what it put into the caller's buffer (NULL:
// nothing).
void call_log_text(const char *buffer);

// The load and unload lines: the register and unregister exchanges, with
// the library's and the program's identity on the load line.
void call_log_link(int32_t code, int32_t client, const char *caption, const call_capture *c);
// A load that failed before its register request, and why.
void call_log_load_failed(const char *why);

#endif
