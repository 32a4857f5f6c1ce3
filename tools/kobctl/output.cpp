/*
 * Turns one finished call, held as a call_outcome, into a one-line JSON object or an indented
 * block of text. to_json and to_text are the two ways in: both look the status up through
 * status_name and walk the same outputs, but JSON escapes every text through json_string while the
 * text form indents it as it is. The functions keep no state between calls, so they can be used in
 * any order.
 */
#include "output.h"

#include <stdio.h>

#include "KOBDrv32.h"

namespace kobctl {

// Searches the table from the top and returns a string literal, so the caller never frees it. An
// unknown code gives "" and not null, which is why callers test *sym.
const char *status_name(int32_t status)
{
    static const struct { int32_t code; const char *name; } names[] = {
        {KOB_OK, "KOB_OK"},
        {KOB_WAIT_ABANDONED, "KOB_WAIT_ABANDONED"},
        {KOB_WAIT_TIMEOUT, "KOB_WAIT_TIMEOUT"},
        {KOB_WAIT_FAILED, "KOB_WAIT_FAILED"},
        {KOB_ERR_SIZEOUT_TOO_LARGE, "KOB_ERR_SIZEOUT_TOO_LARGE"},
        {KOB_ERR_SIZEIN_TOO_LARGE, "KOB_ERR_SIZEIN_TOO_LARGE"},
        {KOB_ERR_CHANNEL_RANGE, "KOB_ERR_CHANNEL_RANGE"},
        {KOB_ERR_LOCK_TIMEOUT, "KOB_ERR_LOCK_TIMEOUT"},
        {KOB_ERR_INIT_NO_ACK, "KOB_ERR_INIT_NO_ACK"},
    };
    for (const auto &n : names)
        if (n.code == status)
            return n.name;
    return "";
}

std::string json_string(const std::string &s)
{
    std::string r = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': r += "\\\""; break;
        case '\\': r += "\\\\"; break;
        case '\n': r += "\\n"; break;
        case '\r': r += "\\r"; break;
        case '\t': r += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                // Texts are 8-bit; bytes outside ASCII keep their value as
                // a Latin-1 code point so the output stays valid UTF-8.
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                r += buf;
            } else {
                r += (char)c;
            }
        }
    }
    return r + "\"";
}

std::string json_value(const named_value &v)
{
    switch (v.type) {
    case named_value::NUMBER: return std::to_string(v.number);
    case named_value::TEXT: return json_string(v.text);
    case named_value::LIST: break;
    }
    // Only LIST gets here, since the other two types return inside the switch. An empty list
    // becomes [].
    std::string r = "[";
    for (size_t i = 0; i < v.list.size(); ++i)
        r += (i ? "," : "") + std::to_string(v.list[i]);
    return r + "]";
}

static std::string json_object(const std::vector<named_value> &values)
{
    std::string r = "{";
    for (size_t i = 0; i < values.size(); ++i)
        r += (i ? "," : "") + json_string(values[i].name) + ":" + json_value(values[i]);
    return r + "}";
}

std::string to_json(const call_outcome &o)
{
    std::string r = "{\"call\":" + json_string(o.name);
    r += ",\"args\":" + json_object(o.inputs);
    r += ",\"status\":" + std::to_string(o.status);
    const char *sym = status_name(o.status);
    // A code without a name leaves the key out; the number in status is still there.
    if (*sym)
        r += ",\"status_name\":" + json_string(sym);
    r += ",\"out\":" + json_object(o.outputs);
    if (o.has_error_text)
        r += ",\"error_text\":" + json_string(o.error_text);
    return r + "}";
}

std::string hex_list(const std::vector<int32_t> &v)
{
    std::string r;
    char buf[16];
    for (size_t i = 0; i < v.size(); ++i) {
        // Two digits are the minimum and not a limit: 5 gives 0x05, 300 gives 0x12c and -1 gives
        // 0xffffffff. The longest item, with its blank and terminator, takes 12 of the 16 bytes.
        snprintf(buf, sizeof buf, "%s0x%02x", i ? " " : "", (unsigned)v[i]);
        r += buf;
    }
    return r.empty() ? "(none)" : r;
}

// Continuation lines of a multi-line value start under its first line.
static std::string indent_lines(std::string text, size_t column)
{
    // Line ends at the tail go first, or the loop would add a last line made of blanks only.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::string r;
    for (char c : text) {
        r += c;
        if (c == '\n')
            r += std::string(column, ' ');
    }
    return r;
}

std::string to_text(const call_outcome &o)
{
    std::string r = o.name + "(";
    for (size_t i = 0; i < o.c_args.size(); ++i)
        r += (i ? ", " : "") + o.c_args[i];
    r += ") = " + std::to_string(o.status);
    const char *sym = status_name(o.status);
    if (*sym && o.status != KOB_OK)
        r += std::string("  (") + sym + ")";
    r += "\n";
    for (const named_value &v : o.outputs) {
        std::string shown = v.type == named_value::LIST ? hex_list(v.list)
                          : v.type == named_value::TEXT ? v.text
                          : std::to_string(v.number);
        std::string head = "    " + v.name + " = ";
        // The head's own length is the indent column: for "position" it is 4 + 8 + 3 = 15.
        r += head + indent_lines(shown, head.size()) + "\n";
    }
    if (o.has_error_text) {
        std::string head = "    error text: ";
        r += head + indent_lines(o.error_text, head.size()) + "\n";
    }
    return r;
}

} // namespace kobctl
