// The call log's lines (call_log.h), formatted by hand into a buffer on the
// stack (kob/json_line.h) and handed to the log's file (log_file.h).
#include "log/call_log.h"
#include "log/log_file.h"
#include "os/os.h"
#include "kob/call_log.h"
#include "kob/json_line.h"
#include "kob_version.h"
#include "KOBDrv32.h"

#include <string.h>

// Turns each finished exchange, refused call, error text query, load and unload into one JSON
// line. Opening the log names the session and resets the line counter before the flag goes up. For
// an exchange, the caller stamps a capture, the exchange and the transaction fill it while the
// lock is held, and the line is formatted from it after the lock is released. Refused calls, text
// queries and failed loads have no capture, so they read the clocks themselves. Threads share the
// session, the paths and the counter; of these only the counter changes between open and close,
// and it does so atomically.
bool call_log_is_on;

// Large enough for the ten digits of a 32-bit process id, the dash, sixteen digits of microseconds
// and the terminator: 28 bytes.
static char session[32];          // "<process id>-<load time, µs since 1970>"
// The alignment matters on 32-bit ABIs that align uint64_t to four bytes only: a 64-bit atomic add
// should not straddle a cache line.
alignas(8) static uint64_t next_seq;
static char library_path[KOB_LOG_PATH_MAX], program_path[KOB_LOG_PATH_MAX];

// The exchange's notes, by the index of the log's words.
#define SAME(a, b) ((int)(a) == (int)(b))
// put_outcome indexes the word tables with the exchange's values directly, so a value added or
// moved in one enum alone would log the wrong word; here it stops the build instead.
static_assert(SAME(EXCHANGE_BEFORE_IDLE, KOB_LOG_BEFORE_IDLE) && SAME(EXCHANGE_BEFORE_LATE, KOB_LOG_BEFORE_LATE) &&
                  SAME(EXCHANGE_BEFORE_WITHDRAWN, KOB_LOG_BEFORE_WITHDRAWN) &&
                  SAME(EXCHANGE_BEFORE_CANCELLED, KOB_LOG_BEFORE_CANCELLED) &&
                  SAME(EXCHANGE_BEFORE_GONE, KOB_LOG_BEFORE_GONE) &&
                  SAME(EXCHANGE_BEFORE_RESTARTED, KOB_LOG_BEFORE_RESTARTED) &&
                  SAME(EXCHANGE_BEFORE_EXPIRED, KOB_LOG_BEFORE_EXPIRED) && SAME(EXCHANGE_BEFORE_OWED, KOB_LOG_BEFORE_OWED),
              "exchange_before as kob_log_before");
static_assert(SAME(EXCHANGE_NOT_SENT, KOB_LOG_NOT_SENT) && SAME(EXCHANGE_SENT_ANSWERED, KOB_LOG_ANSWERED) &&
                  SAME(EXCHANGE_SENT_VOIDED, KOB_LOG_VOIDED) && SAME(EXCHANGE_SENT_WITHDRAWN, KOB_LOG_WITHDRAWN) &&
                  SAME(EXCHANGE_SENT_OWED, KOB_LOG_OWED),
              "exchange_fate as kob_log_request");
#undef SAME

void call_log_open(void *module)
{
    // Without a file the flag stays down and the session and paths stay empty; the line writers
    // return early on their own test of the file.
    if (!log_file_open())
        return;
    os_module_path(module, library_path, sizeof library_path);
    os_module_path(NULL, program_path, sizeof program_path);
    size_t n = json_line_detail::digits(os_process_id(), session);
    session[n++] = '-';
    n += json_line_detail::digits(os_utc_us(), session + n);
    // digits() gives back a count, and the terminator is put here.
    session[n] = 0;
    next_seq = 0;
    // Raised last, when the session, the paths and the counter are ready for the first line.
    call_log_is_on = true;
}

void call_log_close(void)
{
    // The flag goes down before the file closes, so that no new capture is started for a file
    // about to go. link_detach calls this after its unload line is written.
    call_log_is_on = false;
    log_file_close();
}

// Sets only the wall clock and the text kind. The reply's words, raw bytes and text stay unset
// until the transaction fills them, so a reader must first check the fate or the text kind.
void call_log_begin(call_capture *c)
{
    c->start_utc = os_utc_us();
    c->reply.text_kind = CALL_TEXT_NONE;
}

// The fields every line begins with.
static void begin_line(json_line *l, char *buf, size_t size, const char *ev, uint64_t utc, uint64_t mono)
{
    json_begin_with(l, buf, size, KOB_LOG_HEAD);
    json_word(l, "ev", ev);
    json_word(l, "session", session);
    // The number is taken when the line is formatted, after the call has ended: a call that starts
    // first but ends last gets the higher seq. The add returns the old value, so a session begins
    // at 0.
    json_uint(l, "seq", __atomic_fetch_add(&next_seq, 1, __ATOMIC_ACQ_REL));
    json_utc(l, "time", utc);
    json_uint(l, "mono_us", mono);
    json_uint(l, "pid", os_process_id());
    json_uint(l, "tid", os_thread_id());
}

static void end_line(json_line *l)
{
    log_file_write(l->out, json_end(l));
}

static const char *lock_word(uint32_t got)
{
    switch (got) {
    case OS_WAIT_OBJECT_0: return kob_log_lock_words[KOB_LOG_LOCK_OK];
    case OS_WAIT_ABANDONED: return kob_log_lock_words[KOB_LOG_LOCK_ABANDONED];
    case OS_WAIT_TIMEOUT: return kob_log_lock_words[KOB_LOG_LOCK_TIMEOUT];
    default: return kob_log_lock_words[KOB_LOG_LOCK_FAILED];
    }
}

// The lock, the earlier request, and what became of this one.
static void put_outcome(json_line *l, const exchange_seen &s)
{
    json_word(l, "lock", lock_word(s.lock));
    // An abandoned lock ends here too: the exchange released it and sent nothing, so there is no
    // earlier request or fate to report.
    if (s.lock != OS_WAIT_OBJECT_0) {
        json_word(l, "request", kob_log_request_words[KOB_LOG_NOT_SENT]);
        json_word(l, "why", kob_log_why_words[KOB_LOG_WHY_LOCK]);
        return;
    }
    json_word(l, "before", kob_log_before_words[s.before]);
    if (s.before != EXCHANGE_BEFORE_IDLE)
        json_uint(l, "before_seq", s.before_seq);
    json_word(l, "request", kob_log_request_words[s.fate]);
    if (s.fate == EXCHANGE_NOT_SENT) {
        // With the lock held, a request stays unsent for one of two reasons: the earlier reply is
        // still owed, or settling it left less than half the time-out, for example 400 of 1000 ms.
        json_word(l, "why", kob_log_why_words[s.short_of_time ? KOB_LOG_WHY_TIME : KOB_LOG_WHY_OWED]);
        return;
    }
    json_uint(l, "sent_seq", s.sent_seq);
    // Signed, so a wait result of 0xFFFFFFFF is logged as -1, while a time-out stays 258.
    json_int(l, "ack", (int32_t)s.ack);
}

// Each span is logged only when both of its stamps were taken. With start 100, locked 130, sent
// 150 and woke 650, lock_us is 30 and reply_us 500. The end is read by the caller after the
// earlier fields are formatted, so total_us includes that work.
static void put_times(json_line *l, const exchange_seen &s, uint64_t end)
{
    json_uint(l, "lock_us", s.locked_us - s.start_us);
    if (s.lock == OS_WAIT_OBJECT_0 && s.before != EXCHANGE_BEFORE_IDLE)
        json_uint(l, "before_us", s.settled_us - s.locked_us);
    if (s.fate != EXCHANGE_NOT_SENT)
        json_uint(l, "reply_us", s.woke_us - s.sent_us);
    json_uint(l, "total_us", end - s.start_us);
}

// The by-value arguments in call order: device (or the first value), the
// NQ7 channel, the second value. Out-parameters and buffers are not among
// them: their words and bytes are the request's and the reply's.
static void put_args(json_line *l, const kob_command &c, const tx_args *a)
{
    int32_t v[3];
    size_t n = 0;
    if (c.sends & KOB_SENDS_WORD4)
        v[n++] = a->word4;
    if (c.channels > 1)
        v[n++] = a->channel;
    if (c.sends & KOB_SENDS_WORD8)
        v[n++] = a->word8;
    json_ints(l, "args", v, n);
}

static void put_code(json_line *l, const kob_command &c, const tx_args *a)
{
    // A refused call may carry a channel outside the row's range, and adding it could give another
    // command's code. With code 100 and 4 channels, channel 2 logs 102 but channel 7 logs 100; the
    // args still show the 7.
    bool in_range = a->channel >= 0 && a->channel < c.channels;
    json_int(l, "code", c.code + (in_range ? a->channel : 0));
}

// The words and raw bytes as the request sent them.
static void put_request(json_line *l, const kob_command &c, const tx_args *a)
{
    int32_t w[2];
    size_t n = 0;
    if (c.sends & KOB_SENDS_WORD4)
        w[n++] = a->word4;
    if (c.sends & KOB_SENDS_WORD8)
        w[n++] = a->word8;
    json_ints(l, "req", w, n);
    if (!(c.sends & KOB_SENDS_RAW))
        return;
    uint8_t bytes[KOB_RAW_REQUEST_BYTES];
    // The bytes are rebuilt from the caller's buffer by the rules of write_raw, because the block
    // may already hold another process's request. The same count function sets the length, so the
    // two must change together. An element of 0x1FF is logged as FF, and a NULL buffer as zeros.
    int32_t k = kob_raw_request_count(c, a->word4);
    for (int32_t i = 0; i < k; i++) {
        if (!a->raw_out)
            bytes[i] = 0;
        else if (c.raw == KOB_RAW_BYTES)
            bytes[i] = ((const uint8_t *)a->raw_out)[i];
        else
            bytes[i] = (uint8_t)(((const int32_t *)a->raw_out)[i] & 0xFF);
    }
    json_hex(l, "req_bytes", bytes, (size_t)k);
}

// The refusal's message, "function <name> \nCommand aborted, <what>", as
// the error text has it.
static void put_aborted(json_line *l, const char *function, const char *what)
{
    const char *const parts[] = {"function ", function, " \nCommand aborted, ", what};
    char text[KOB_REPLY_TEXT_SIZE];
    size_t n = 0;
    for (const char *part : parts) {
        // n never passes sizeof text - 1, so the limit cannot wrap below zero; once the buffer is
        // full, the remaining parts add 0 bytes. No terminator is needed, as the length is handed
        // on.
        size_t k = strnlen(part, sizeof text - 1 - n);
        memcpy(text + n, part, k);
        n += k;
    }
    json_text(l, "text", text, n);
}

static void put_text(json_line *l, const call_reply &r)
{
    switch (r.text_kind) {
    // Uses the copy taken under the lock, and the scan is bounded in case the server's text fills
    // the field without a terminator.
    case CALL_TEXT_SERVER: json_text(l, "text", r.text, strnlen(r.text, sizeof r.text - 1)); break;
    case CALL_TEXT_WAIT: json_cstr(l, "text", KOB_MSG_WAIT); break;
    case CALL_TEXT_LOCK: json_cstr(l, "text", KOB_MSG_LOCK_TIMEOUT); break;
    default: break;
    }
}

void call_log_call(const tx_row *row, const tx_args *a, const call_capture *c, int32_t status)
{
    if (!log_file_on())
        return;
    const kob_command &cmd = row->command;
    const exchange_seen &s = c->seen;
    char buf[KOB_LOG_LINE_MAX];
    json_line l;
    begin_line(&l, buf, sizeof buf, "call", c->start_utc, s.start_us);
    json_word(&l, "call", cmd.name);
    put_code(&l, cmd, a);
    put_args(&l, cmd, a);
    put_outcome(&l, s);
    // Decides whether the request's fields appear at all: a call that sent nothing logs its args
    // but no req.
    bool sent = s.lock == OS_WAIT_OBJECT_0 && s.fate != EXCHANGE_NOT_SENT;
    if (sent)
        put_request(&l, cmd, a);
    json_int(&l, "status", status);
    // Only an answered request has filled the reply's words and raw bytes; for any other fate they
    // are uninitialised.
    if (sent && s.fate == EXCHANGE_SENT_ANSWERED) {
        if (cmd.replies)
            json_ints(&l, "reply", c->reply.words, cmd.replies);
        if (cmd.raw != KOB_RAW_NONE)
            json_hex(&l, "reply_bytes", c->reply.raw, (size_t)kob_raw_reply_count(cmd, a->word8));
    }
    put_times(&l, s, os_monotonic_us());
    // Last: the one field that is cut short when the line is too long.
    put_text(&l, c->reply);
    end_line(&l);
}

// For a call turned down before any exchange: there is no lock or earlier request to report, the
// clocks are read now, and the total is 0.
void call_log_refused(const tx_row *row, const tx_args *a, int32_t status, const char *what)
{
    if (!log_file_on())
        return;
    const kob_command &cmd = row->command;
    char buf[KOB_LOG_LINE_MAX];
    json_line l;
    begin_line(&l, buf, sizeof buf, "call", os_utc_us(), os_monotonic_us());
    json_word(&l, "call", cmd.name);
    put_code(&l, cmd, a);
    put_args(&l, cmd, a);
    json_word(&l, "request", kob_log_request_words[KOB_LOG_NOT_SENT]);
    json_word(&l, "why", kob_log_why_words[KOB_LOG_WHY_REFUSED]);
    json_int(&l, "status", status);
    json_uint(&l, "total_us", 0);
    put_aborted(&l, cmd.name, what);
    end_line(&l);
}

void call_log_text(const char *buffer)
{
    if (!log_file_on())
        return;
    char buf[KOB_LOG_LINE_MAX];
    json_line l;
    begin_line(&l, buf, sizeof buf, "call", os_utc_us(), os_monotonic_us());
    json_word(&l, "call", "GetLastErrorText");
    json_int(&l, "code", 0);
    json_ints(&l, "args", NULL, 0);
    json_word(&l, "request", kob_log_request_words[KOB_LOG_NO_REQUEST]);
    json_int(&l, "status", 0);
    json_uint(&l, "total_us", 0);
    // A NULL buffer leaves the text field out. Otherwise the scan stops at KOB_REPLY_TEXT_SIZE - 1
    // bytes, even without a terminator.
    if (buffer)
        json_text(&l, "text", buffer, strnlen(buffer, KOB_REPLY_TEXT_SIZE - 1));
    end_line(&l);
}

void call_log_link(int32_t code, int32_t client, const char *caption, const call_capture *c)
{
    if (!log_file_on())
        return;
    const exchange_seen &s = c->seen;
    bool load = code == KOB_CMD_REGISTER;
    char buf[KOB_LOG_LINE_MAX];
    json_line l;
    begin_line(&l, buf, sizeof buf, load ? "load" : "unload", c->start_utc, s.start_us);
    if (load) {
        // True whatever became of the register request, because link_attach succeeds once the
        // objects are open; the request field tells whether the server answered.
        json_bool(&l, "ok", true);
        json_cstr(&l, "library", library_path);
        json_word(&l, "version", KOB_VERSION_TEXT);
        json_uint(&l, "bits", sizeof(void *) * 8);
        json_cstr(&l, "program", program_path);
    }
    json_word(&l, "call", kob_command_of(code)->name);
    json_int(&l, "code", code);
    put_outcome(&l, s);
    if (s.lock == OS_WAIT_OBJECT_0 && s.fate != EXCHANGE_NOT_SENT) {
        // The client id is the only word sent besides the code. The caption is filled while the
        // request is written, so it too is logged only when the request went out.
        json_ints(&l, "req", &client, 1);
        if (load)
            json_text(&l, "caption", caption, strnlen(caption, KOB_CAPTION_SIZE - 1));
    }
    put_times(&l, s, os_monotonic_us());
    end_line(&l);
}

// Written in place of the register line when link_attach gives up, so it has no exchange fields.
// The unload line of the detach that follows can still appear in the same session.
void call_log_load_failed(const char *why)
{
    if (!log_file_on())
        return;
    char buf[KOB_LOG_LINE_MAX];
    json_line l;
    begin_line(&l, buf, sizeof buf, "load", os_utc_us(), os_monotonic_us());
    json_bool(&l, "ok", false);
    json_cstr(&l, "library", library_path);
    json_word(&l, "version", KOB_VERSION_TEXT);
    json_uint(&l, "bits", sizeof(void *) * 8);
    json_cstr(&l, "program", program_path);
    json_cstr(&l, "why", why);
    end_line(&l);
}
