// One JSON object on one line, built by hand into a caller's fixed buffer:
// no allocation, no formatting of the C library (which takes locks and
// allocates), nothing but memcpy. The library's call log and the
// simulator's JSON trace write their lines with it, so that both escape
// texts alike.
//
// Texts are 8-bit: printable ASCII stands as it is (with \" and \\),
// newline, return and tab as \n, \r and \t, every other byte as \u00XX.
// A reader gets the bytes back by taking each character of the decoded
// text (all of them below U+0100) as one byte.
//
// A line that does not fit is cut, never broken: a text is cut short and
// closed, a field that does not fit is left out with every field after it,
// and the line ends in "cut":true. The buffer then still holds one whole
// JSON object.
#ifndef KOB_PROTOCOL_JSON_LINE_H
#define KOB_PROTOCOL_JSON_LINE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct json_line {
    char *out;
    size_t size;     // usable bytes: the buffer's size less the room kept for the ending
    size_t len;
    size_t field_start;
    bool cut;
    bool any;        // a field was written
};

// What the end of a line needs, kept free from the start: `,"cut":true}\n`.
enum { JSON_LINE_ENDING_MAX = 14 };

namespace json_line_detail {

inline bool room(const json_line *l, size_t n)
{
    return !l->cut && l->len + n <= l->size;
}

inline void put(json_line *l, const char *s, size_t n)
{
    memcpy(l->out + l->len, s, n);
    l->len += n;
}

// Starts a field: its separator and its key. false (and the line cut) when
// not even that fits.
inline bool key(json_line *l, const char *name)
{
    if (l->cut)
        return false;
    l->field_start = l->len;
    size_t n = strlen(name);
    if (!room(l, n + 4)) {
        l->cut = true;
        return false;
    }
    if (l->any)
        put(l, ",", 1);
    put(l, "\"", 1);
    put(l, name, n);
    put(l, "\":", 2);
    return true;
}

// Ends a field that was written whole, or takes back one that did not fit.
inline void end(json_line *l, bool fitted)
{
    if (fitted) {
        l->any = true;
        return;
    }
    l->len = l->field_start;
    l->cut = true;
}

// Decimal digits of v into buf (at least 20 bytes); their count.
inline size_t digits(uint64_t v, char *buf)
{
    char tmp[20];
    size_t n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; i++)
        buf[i] = tmp[n - 1 - i];
    return n;
}

inline size_t signed_digits(int64_t v, char *buf)
{
    if (v >= 0)
        return digits((uint64_t)v, buf);
    buf[0] = '-';
    return 1 + digits(0 - (uint64_t)v, buf + 1);
}

// The escape of one byte of a text (at most 6 characters); its length.
inline size_t escape(unsigned char c, char *buf)
{
    static const char HEX[] = "0123456789abcdef";
    if (c == '"' || c == '\\') {
        buf[0] = '\\';
        buf[1] = (char)c;
        return 2;
    }
    if (c >= 0x20 && c < 0x7F) {
        buf[0] = (char)c;
        return 1;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
        buf[0] = '\\';
        buf[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        return 2;
    }
    memcpy(buf, "\\u00", 4);
    buf[4] = HEX[c >> 4];
    buf[5] = HEX[c & 15];
    return 6;
}

} // namespace json_line_detail

// Starts a line in buf (size bytes, more than JSON_LINE_ENDING_MAX + 1).
inline void json_begin(json_line *l, char *buf, size_t size)
{
    l->out = buf;
    l->size = size - JSON_LINE_ENDING_MAX;
    l->len = 0;
    l->field_start = 0;
    l->cut = false;
    l->any = false;
    json_line_detail::put(l, "{", 1);
}

// Starts a line with a fixed first field instead of a bare "{": `head` is
// the text of a line up to and including that field's comma, e.g.
// `{"kob_log":1,`, so that every line begins with the same bytes.
inline void json_begin_with(json_line *l, char *buf, size_t size, const char *head)
{
    json_begin(l, buf, size);
    l->len = 0;
    json_line_detail::put(l, head, strlen(head) - 1);   // the next field puts the comma
    l->any = true;
}

inline void json_int(json_line *l, const char *name, int64_t v)
{
    char d[21];
    if (!json_line_detail::key(l, name))
        return;
    size_t n = json_line_detail::signed_digits(v, d);
    bool fits = json_line_detail::room(l, n);
    if (fits)
        json_line_detail::put(l, d, n);
    json_line_detail::end(l, fits);
}

inline void json_uint(json_line *l, const char *name, uint64_t v)
{
    char d[20];
    if (!json_line_detail::key(l, name))
        return;
    size_t n = json_line_detail::digits(v, d);
    bool fits = json_line_detail::room(l, n);
    if (fits)
        json_line_detail::put(l, d, n);
    json_line_detail::end(l, fits);
}

inline void json_bool(json_line *l, const char *name, bool v)
{
    if (!json_line_detail::key(l, name))
        return;
    const char *t = v ? "true" : "false";
    bool fits = json_line_detail::room(l, strlen(t));
    if (fits)
        json_line_detail::put(l, t, strlen(t));
    json_line_detail::end(l, fits);
}

// A name from a fixed vocabulary, written as it is (no escaping needed).
inline void json_word(json_line *l, const char *name, const char *word)
{
    if (!json_line_detail::key(l, name))
        return;
    size_t n = strlen(word);
    bool fits = json_line_detail::room(l, n + 2);
    if (fits) {
        json_line_detail::put(l, "\"", 1);
        json_line_detail::put(l, word, n);
        json_line_detail::put(l, "\"", 1);
    }
    json_line_detail::end(l, fits);
}

// An 8-bit text of n bytes. The one field that is cut short rather than
// left out: as many bytes as fit, the string closed, the line cut.
inline void json_text(json_line *l, const char *name, const char *text, size_t n)
{
    if (!json_line_detail::key(l, name))
        return;
    if (!json_line_detail::room(l, 2)) {
        json_line_detail::end(l, false);
        return;
    }
    json_line_detail::put(l, "\"", 1);
    l->size -= 1;   // the closing quote always fits
    size_t i = 0;
    for (; i < n; i++) {
        char e[6];
        size_t k = json_line_detail::escape((unsigned char)text[i], e);
        if (!json_line_detail::room(l, k))
            break;
        json_line_detail::put(l, e, k);
    }
    l->size += 1;
    json_line_detail::put(l, "\"", 1);
    l->any = true;
    if (i < n)
        l->cut = true;
}

inline void json_cstr(json_line *l, const char *name, const char *text)
{
    json_text(l, name, text, strlen(text));
}

// Bytes as lower-case hex digits in a string ("0a1b").
inline void json_hex(json_line *l, const char *name, const uint8_t *bytes, size_t n)
{
    static const char HEX[] = "0123456789abcdef";
    if (!json_line_detail::key(l, name))
        return;
    bool fits = json_line_detail::room(l, 2 * n + 2);
    if (fits) {
        json_line_detail::put(l, "\"", 1);
        for (size_t i = 0; i < n; i++) {
            char h[2] = {HEX[bytes[i] >> 4], HEX[bytes[i] & 15]};
            json_line_detail::put(l, h, 2);
        }
        json_line_detail::put(l, "\"", 1);
    }
    json_line_detail::end(l, fits);
}

// An array of signed 32-bit numbers.
inline void json_ints(json_line *l, const char *name, const int32_t *v, size_t n)
{
    if (!json_line_detail::key(l, name))
        return;
    bool fits = json_line_detail::room(l, 1);
    if (fits)
        json_line_detail::put(l, "[", 1);
    for (size_t i = 0; fits && i < n; i++) {
        char d[12];
        size_t k = json_line_detail::signed_digits(v[i], d);
        fits = json_line_detail::room(l, k + 1);
        if (fits) {
            if (i)
                json_line_detail::put(l, ",", 1);
            json_line_detail::put(l, d, k);
        }
    }
    fits = fits && json_line_detail::room(l, 1);
    if (fits)
        json_line_detail::put(l, "]", 1);
    json_line_detail::end(l, fits);
}

// A UTC time in microseconds since 1970 as "2025-01-02T03:04:05.123456Z".
inline void json_utc(json_line *l, const char *name, uint64_t us)
{
    // Days to a civil date, proleptic Gregorian (the days-from-civil
    // algorithm run backwards, eras of 400 years).
    uint64_t secs = us / 1000000, frac = us % 1000000;
    int64_t z = (int64_t)(secs / 86400) + 719468;
    uint64_t sod = secs % 86400;
    int64_t era = z / 146097;
    uint64_t doe = (uint64_t)(z - era * 146097);
    uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = (int64_t)yoe + era * 400;
    uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    uint64_t mp = (5 * doy + 2) / 153;
    uint64_t d = doy - (153 * mp + 2) / 5 + 1;
    uint64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        y++;
    char t[28];
    const uint64_t parts[] = {(uint64_t)y, m, d, sod / 3600, sod / 60 % 60, sod % 60, frac};
    const int widths[] = {4, 2, 2, 2, 2, 2, 6};
    const char seps[] = "--T::.Z";
    size_t n = 0;
    for (int i = 0; i < 7; i++) {
        uint64_t v = parts[i];
        for (int k = widths[i] - 1; k >= 0; k--) {
            t[n + (size_t)k] = (char)('0' + v % 10);
            v /= 10;
        }
        n += (size_t)widths[i];
        t[n++] = seps[i];
    }
    t[n] = 0;
    json_word(l, name, t);
}

// Ends the line: "}\n", or `,"cut":true}\n` when something was cut; the
// line's length. buf is not NUL-terminated.
inline size_t json_end(json_line *l)
{
    static const char CUT[] = ",\"cut\":true}\n";
    if (l->cut) {
        json_line_detail::put(l, CUT, sizeof CUT - 1);
    } else {
        json_line_detail::put(l, "}\n", 2);
    }
    return l->len;
}

#endif
