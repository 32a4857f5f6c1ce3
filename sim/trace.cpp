/*
 * Writes one text line per exchange and sums up handling times, all in memory the caller provides.
 * format_trace_line builds its line from left to right through a small appender that cuts at the
 * end of the buffer, then closes it with a newline. stats_add takes in one handling time after
 * another, and format_stats turns the totals and kept samples into a summary. Nothing here locks,
 * so threads that share one handling_stats must take turns.
 */
#include "trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "kob/block.h"

namespace kobsim {

namespace {

// `n` is the length so far and the place of the terminator; add() keeps it below `size`.
struct line {
    char *out;
    size_t size, n;
};

// The attribute lets the compiler check arguments against the format. It stands on a separate
// declaration because GCC does not accept it after the parameter list of a definition.
void add(line &l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void add(line &l, const char *fmt, ...)
{
    if (l.n + 1 >= l.size) return;
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(l.out + l.n, l.size - l.n, fmt, ap);
    va_end(ap);
    if (k < 0) return;
    l.n += (size_t)k;
    // vsnprintf returns the length it wanted, not what it wrote. With size 10 and n 7, a text of 5
    // characters stores 2, and n goes from 12 back to 9.
    if (l.n >= l.size) l.n = l.size - 1;
}

void add_hex(line &l, const uint8_t *bytes, int n)
{
    for (int i = 0; i < n; i++) add(l, "%02x", bytes[i]);
}

// The message with quotes and control characters escaped, on one line.
void add_quoted(line &l, const char *text)
{
    add(l, "\"");
    for (const char *p = text; *p; p++) {
        // Without the cast, bytes above 127 would be negative where char is signed, and would be
        // escaped as control characters.
        unsigned char ch = (unsigned char)*p;
        if (ch == '"' || ch == '\\') add(l, "\\%c", ch);
        else if (ch < 32) add(l, "\\x%02x", ch);
        else add(l, "%c", ch);
    }
    add(l, "\"");
}

bool is_raw(int32_t code) { return code == 13 || code == 14; }
bool is_client(int32_t code) { return code == KOB_CMD_REGISTER || code == KOB_CMD_UNREGISTER; }

}  // namespace

// The words come from `e`, but raw bytes and caption are read from the block, so it must still
// hold this request.
size_t format_trace_line(char *out, size_t size, int64_t elapsed_ns, const uint8_t *block, const exchange &e,
                         const action &a)
{
    if (size == 0) return 0;
    // With a size of 2048 the text ends at 2046 characters at most, leaving the last two bytes for
    // the newline and terminator.
    line l{out, size - 1, 0};   // keep room for the newline
    out[0] = 0;
    const char *name = command_name(e.code);
    add(l, "%lld.%06lld ", (long long)(elapsed_ns / 1000000000), (long long)(elapsed_ns % 1000000000 / 1000));
    if (is_client(e.code)) add(l, "client=0x%08x ", (unsigned)e.w4);
    else add(l, "client=- ");
    add(l, "%s(%d)", name ? name : "unknown", (int)e.code);
    // Only the words the call sent: the others are what an earlier request
    // left in the block. A code without a command shows both.
    int sent = command_request_words(e.code);
    // A negative count means the code has no command. A client command's word 4 was already
    // printed as client=.
    if (!is_client(e.code)) {
        add(l, " req=");
        if (sent != 0) add(l, "%d", (int)e.w4);
        if (sent < 0 || sent == 2) add(l, ",%d", (int)e.w8);
    }
    if (is_raw(e.code)) {
        // The count comes from the request, so it is held between 0 and the size of the raw area
        // before bytes are read.
        int n = e.w4 < 0 ? 0 : e.w4 > KOB_RAW_REQUEST_BYTES ? KOB_RAW_REQUEST_BYTES : e.w4;
        add(l, " bytes=");
        add_hex(l, block + KOB_OFF_RAW_REQUEST, n);
    }
    if (e.code == KOB_CMD_REGISTER) {
        char caption[KOB_CAPTION_SIZE];
        memcpy(caption, block + KOB_OFF_CAPTION, sizeof caption);
        // A caption may fill its field without a terminator, and add_quoted reads up to one.
        caption[sizeof caption - 1] = 0;
        add(l, " caption=");
        add_quoted(l, caption);
    }
    add(l, " result=%d reply=", (int)e.r.result);
    for (int i = 0; i < e.r.nwords; i++) add(l, i ? ",%d" : "%d", (int)e.r.word[i]);
    if (e.r.nraw > 0) {
        add(l, " raw=");
        add_hex(l, e.r.raw, e.r.nraw);
    }
    add(l, " msg=");
    add_quoted(l, e.r.result != 0 ? e.r.message : "");
    if (a.failed) add(l, " fault=fail");
    if (a.delay_ms) add(l, " fault=delay:%u", (unsigned)a.delay_ms);
    if (!a.answer) add(l, " fault=no-answer");
    out[l.n++] = '\n';
    out[l.n] = 0;
    return l.n;
}

void stats_add(handling_stats &s, uint64_t ns)
{
    // Once the array is full, times still count towards the mean and maximum but no longer the
    // median. A time above UINT32_MAX ns, about 4.29 s, is kept as that limit.
    if (s.count < s.capacity) s.samples[s.count] = ns > UINT32_MAX ? UINT32_MAX : (uint32_t)ns;
    s.count++;
    s.sum_ns += ns;
    if (ns > s.max_ns) s.max_ns = ns;
}

size_t format_stats(char *out, size_t size, handling_stats &s)
{
    size_t kept = s.count < s.capacity ? (size_t)s.count : s.capacity;
    uint64_t median = 0;
    if (kept) {
        // nth_element puts only the middle element in its sorted place, which is cheaper than a
        // full sort. For 40, 10, 30, 20 it picks index 2, giving 30, the upper of the two middle
        // values.
        std::nth_element(s.samples, s.samples + kept / 2, s.samples + kept);
        median = s.samples[kept / 2];
    }
    uint64_t mean = s.count ? s.sum_ns / s.count : 0;
    int n = snprintf(out, size, "kobsim stats: exchanges=%llu mean_ns=%llu median_ns=%llu max_ns=%llu\n",
                     (unsigned long long)s.count, (unsigned long long)mean, (unsigned long long)median,
                     (unsigned long long)s.max_ns);
    return n < 0 ? 0 : (size_t)n < size ? (size_t)n : size - 1;
}

}  // namespace kobsim
