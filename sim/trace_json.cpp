/*
 * Writes trace events as JSON objects, one per line, into the caller's buffer. Each formatter
 * follows the same path: trace_json_begin opens the line with the common fields, the event's own
 * fields follow, and json_end closes it and gives the length to return. An exchange takes its
 * words and reply from the exchange itself, but its raw bytes and caption from a request_copy,
 * which copy_request must have filled while the block still held that request. Fields that do not
 * apply are mostly left out, so a reader must test for their presence.
 */
#include "trace_json.h"

#include <string.h>

#include "kob/block.h"
#include "kob/commands.h"
#include "kob_version.h"

namespace kobsim {

namespace {

bool is_client(int32_t code) { return code == KOB_CMD_REGISTER || code == KOB_CMD_UNREGISTER; }

}  // namespace

// Both areas are copied whole, whatever the command. A caption that fills its field loses its last
// byte to the terminator.
void copy_request(const uint8_t *block, request_copy &out)
{
    memcpy(out.raw, block + KOB_OFF_RAW_REQUEST, sizeof out.raw);
    memcpy(out.caption, block + KOB_OFF_CAPTION, sizeof out.caption);
    out.caption[sizeof out.caption - 1] = 0;
}

// Must come before any other field, since it ties `l` to the buffer. The head already holds the
// opening brace and the first field with its comma.
void trace_json_begin(json_line &l, char *buf, size_t size, const char *ev, uint64_t line_seq,
                      const trace_clock &t, uint32_t pid)
{
    json_begin_with(&l, buf, size, KOB_TRACE_HEAD);
    json_word(&l, "ev", ev);
    json_uint(&l, "seq", line_seq);
    json_utc(&l, "time", t.utc_us);
    json_uint(&l, "mono_us", t.mono_us);
    // A negative time would become a huge number when made unsigned, so it is written as 0.
    json_uint(&l, "elapsed_us", t.elapsed_ns > 0 ? (uint64_t)t.elapsed_ns / 1000 : 0);
    json_uint(&l, "pid", pid);
}

void trace_json_request(json_line &l, const exchange &e, const request_copy &r, uint32_t sent_seq)
{
    // Null for a code without a command. The tests below then show both words but no raw bytes or
    // caption.
    const kob_command *c = kob_command_of(e.code);
    const char *name = command_name(e.code);
    json_cstr(&l, "call", name ? name : "unknown");
    json_int(&l, "code", e.code);
    json_uint(&l, "sent_seq", sent_seq);
    // The words sent are packed to the front, so req has no gaps: none gives an empty list, and
    // code 29 with 1 and -500 gives [1,-500].
    int32_t words[2];
    size_t n = 0;
    if (!c || (c->sends & KOB_SENDS_WORD4))
        words[n++] = e.w4;
    if (!c || (c->sends & KOB_SENDS_WORD8))
        words[n++] = e.w8;
    json_ints(&l, "req", words, n);
    // The number of bytes follows from the command and word 4: code 13 with word 4 at 3 shows
    // three bytes.
    if (c && (c->sends & KOB_SENDS_RAW))
        json_hex(&l, "req_bytes", r.raw, (size_t)kob_raw_request_count(*c, e.w4));
    // The client is also in req, as word 4; here it gets a name of its own.
    if (is_client(e.code))
        json_int(&l, "client", e.w4);
    if (c && (c->sends & KOB_SENDS_CAPTION))
        json_cstr(&l, "caption", r.caption);
}

size_t format_trace_json_exchange(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                  uint32_t sent_seq, const exchange &e, const request_copy &r, const action &a,
                                  uint64_t handling_ns)
{
    json_line l;
    trace_json_begin(l, out, size, "exchange", line_seq, t, pid);
    trace_json_request(l, e, r, sent_seq);
    json_int(&l, "status", e.r.result);
    if (e.r.nwords > 0)
        json_ints(&l, "reply", e.r.word, (size_t)e.r.nwords);
    const kob_command *c = kob_command_of(e.code);
    // A command of a raw kind gets reply_bytes even when none came back, which tells an empty raw
    // reply from a command that has none.
    if (e.r.nraw > 0 || (c && c->raw != KOB_RAW_NONE))
        json_hex(&l, "reply_bytes", e.r.raw, (size_t)e.r.nraw);
    // The three fault fields appear only when a fault applied; a line without them was answered
    // with no added delay.
    if (a.failed)
        json_bool(&l, "fail", true);
    if (a.delay_ms)
        json_uint(&l, "delay_ms", a.delay_ms);
    if (!a.answer)
        json_bool(&l, "no_answer", true);
    // Whole microseconds: 12345 ns gives 12, and anything under 1000 ns gives 0.
    json_uint(&l, "handling_us", handling_ns / 1000);
    // The length is bounded by the message array, so a message without a terminator is not read
    // past its end.
    if (e.r.result != 0)
        json_text(&l, "text", e.r.message, strnlen(e.r.message, sizeof e.r.message - 1));
    return json_end(&l);
}

// Serves events that carry nothing but a sequence number; `ev` tells them apart.
size_t format_trace_json_sequence(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                  const char *ev, uint32_t sent_seq)
{
    json_line l;
    trace_json_begin(l, out, size, ev, line_seq, t, pid);
    json_uint(&l, "sent_seq", sent_seq);
    return json_end(&l);
}

size_t format_trace_json_control(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                 const std::string &request, bool ok, const std::string &error)
{
    json_line l;
    trace_json_begin(l, out, size, "control", line_seq, t, pid);
    // Passed with its length, so a zero byte inside the request does not cut it short.
    json_text(&l, "request", request.data(), request.size());
    json_bool(&l, "ok", ok);
    if (!ok)
        json_text(&l, "error", error.data(), error.size());
    return json_end(&l);
}

size_t format_trace_json_start(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                               const char *mode, const std::string &log)
{
    json_line l;
    trace_json_begin(l, out, size, "start", line_seq, t, pid);
    json_word(&l, "program", KOB_SERVER_PROGRAM);
    json_word(&l, "version", KOB_VERSION_TEXT);
    json_word(&l, "mode", mode);
    // A start without a replayed log has no "log" field, rather than an empty one.
    if (!log.empty()) json_text(&l, "log", log.data(), log.size());
    return json_end(&l);
}

size_t format_trace_json_diverged(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                  const std::string &difference, int expected_line)
{
    json_line l;
    trace_json_begin(l, out, size, "diverged", line_seq, t, pid);
    // Log lines count from 1, so 0 stands for no expected line and the field is left out.
    if (expected_line > 0) json_uint(&l, "line", (uint64_t)expected_line);
    json_text(&l, "difference", difference.data(), difference.size());
    return json_end(&l);
}

}  // namespace kobsim
