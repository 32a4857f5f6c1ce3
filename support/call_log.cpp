// Reading the library's call log (call_log.h).
#include "call_log.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "kob/call_log.h"

namespace kob {

namespace {

using nlohmann::json;

// The result is always false, so a caller can refuse and give the reason in one expression, as in
// "right || fail(...)". error may be null when the reason is not wanted.
bool fail(std::string *error, const std::string &why)
{
    if (error)
        *error = why;
    return false;
}

// The field `name` of j as T, when j has it; false with the reason when it
// has it as another type (or, when `required`, not at all).
template <class T> bool field(const json &j, const char *name, T &out, bool required, std::string *error)
{
    auto it = j.find(name);
    // A missing optional field is a success that leaves out untouched, so the default in log_line
    // stands.
    if (it == j.end())
        return !required || fail(error, std::string("no \"") + name + "\" field");
    bool right = false;
    // bool has to be tested before the unsigned branch, because std::is_unsigned_v<bool> is true.
    // The number branches check the range before the conversion, which would otherwise cut the
    // value silently: 4294967296 is refused for a uint32_t. A number written as 1.0 is a float to
    // the JSON library and is refused too.
    if constexpr (std::is_same_v<T, std::string>)
        right = it->is_string();
    else if constexpr (std::is_same_v<T, bool>)
        right = it->is_boolean();
    else if constexpr (std::is_unsigned_v<T>)
        right = it->is_number_unsigned() && it->template get<uint64_t>() <= std::numeric_limits<T>::max();
    else
        right = it->is_number_integer() && it->template get<int64_t>() >= std::numeric_limits<T>::min() &&
                it->template get<int64_t>() <= std::numeric_limits<T>::max();
    if (!right)
        return fail(error, std::string("\"") + name + "\" is not " +
                               (std::is_same_v<T, std::string> ? "a text"
                                : std::is_same_v<T, bool>      ? "true or false"
                                                               : "a whole number in range"));
    out = it->template get<T>();
    return true;
}

bool words(const json &j, const char *name, std::vector<int32_t> &out, bool required, std::string *error)
{
    auto it = j.find(name);
    if (it == j.end())
        return !required || fail(error, std::string("no \"") + name + "\" field");
    if (!it->is_array())
        return fail(error, std::string("\"") + name + "\" is not a list of numbers");
    // From here on a refusal leaves out with the elements read before the bad one, so it is
    // meaningful only when the result is true.
    out.clear();
    for (const json &v : *it) {
        if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX)
            return fail(error, std::string("\"") + name + "\" holds something else than 32-bit numbers");
        out.push_back(v.get<int32_t>());
    }
    return true;
}

bool hex_bytes(const json &j, const char *name, std::vector<uint8_t> &out, bool &has, std::string *error)
{
    auto it = j.find(name);
    // The field is optional: has tells the caller whether it was there, which an empty list of
    // bytes could not.
    has = it != j.end();
    if (!has)
        return true;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    // An odd number of digits is refused before the loop, so s[i + 1] stays inside the string.
    bool right = it->is_string() && it->get_ref<const std::string &>().size() % 2 == 0;
    out.clear();
    if (right) {
        const std::string &s = it->get_ref<const std::string &>();
        for (size_t i = 0; right && i < s.size(); i += 2) {
            int hi = digit(s[i]), lo = digit(s[i + 1]);
            // digit gives -1 for anything outside 0-9 and a-f, capitals included. For "1f" hi is 1
            // and lo 15, giving 31. A byte made from a bad digit is still pushed, but the loop
            // then ends and the result is false.
            right = hi >= 0 && lo >= 0;
            out.push_back((uint8_t)(hi * 16 + lo));
        }
    }
    return right || fail(error, std::string("\"") + name + "\" is not bytes in lower-case hex");
}

bool text_field(const json &j, const char *name, std::string &out, bool &has, std::string *error)
{
    std::string utf8;
    has = j.contains(name);
    if (!has)
        return true;
    if (!field(j, name, utf8, true, error))
        return false;
    return log_text_bytes(utf8, out) ||
           fail(error, std::string("\"") + name + "\" is not an 8-bit text (a character beyond \\u00ff)");
}

bool one_of(const std::string &v, const char *const *words, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (v == words[i])
            return true;
    return false;
}

template <size_t N> bool word_field(const json &j, const char *name, std::string &out, const char *const (&words)[N],
                                    bool required, std::string *error)
{
    if (!field(j, name, out, required, error))
        return false;
    // An optional word that is missing leaves out empty, as log_line starts it, and is accepted
    // without a look at the list.
    if (out.empty() && !required)
        return true;
    return one_of(out, words, N) || fail(error, std::string("\"") + name + "\" is \"" + out + "\", not a word of the log");
}

bool parse_call_fields(const json &j, log_line &o, bool is_call, std::string *error)
{
    // The order matters: request is read before the fields whose required flag comes from
    // reached_server(), and lock before lock_us. && finishes each step before it evaluates the
    // arguments of the next, so the flags see the values just read. The chain also stops at the
    // first refusal, which leaves that field's reason in *error.
    bool ok = field(j, "call", o.call, true, error) && field(j, "code", o.code, true, error) &&
              word_field(j, "lock", o.lock, kob_log_lock_words, false, error) &&
              word_field(j, "before", o.before, kob_log_before_words, false, error) &&
              field(j, "before_seq", o.before_seq, false, error) &&
              word_field(j, "request", o.request, kob_log_request_words, true, error) &&
              field(j, "sent_seq", o.sent_seq, o.reached_server(), error) &&
              field(j, "ack", o.ack, o.reached_server(), error) &&
              words(j, "req", o.req, o.reached_server(), error) &&
              hex_bytes(j, "req_bytes", o.req_bytes, o.has_req_bytes, error) &&
              field(j, "caption", o.caption, false, error) && field(j, "lock_us", o.lock_us, !o.lock.empty(), error) &&
              field(j, "before_us", o.before_us, false, error) &&
              field(j, "reply_us", o.reply_us, o.reached_server(), error) &&
              field(j, "total_us", o.total_us, true, error);
    if (!ok)
        return false;
    // A reason is demanded only for a request that was not sent; for other requests the field is
    // not looked at.
    if (o.request == "not_sent" && !word_field(j, "why", o.why, kob_log_why_words, true, error))
        return false;
    // Load and unload lines end here, since arguments, status and reply are read for "call" events
    // alone.
    if (!is_call)
        return true;
    o.has_status = true;
    return words(j, "args", o.args, true, error) && field(j, "status", o.status, true, error) &&
           words(j, "reply", o.reply, false, error) &&
           hex_bytes(j, "reply_bytes", o.reply_bytes, o.has_reply_bytes, error) &&
           text_field(j, "text", o.text, o.has_text, error);
}

} // namespace

bool log_text_bytes(const std::string &utf8, std::string &bytes)
{
    bytes.clear();
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c < 0x80) {
            bytes.push_back((char)c);
            continue;
        }
        // Two bytes of UTF-8 for U+0080 to U+00FF: C2 or C3, then a
        // continuation byte.
        if ((c != 0xC2 && c != 0xC3) || i + 1 >= utf8.size() || ((unsigned char)utf8[i + 1] & 0xC0) != 0x80)
            return false;
        // The low two bits of the first byte become the top two of the result. For C3 A9 that is 3
        // << 6 = C0, joined with 29 to give E9. The ++i also steps over the continuation byte.
        bytes.push_back((char)(((c & 0x03) << 6) | ((unsigned char)utf8[++i] & 0x3F)));
    }
    return true;
}

bool parse_log_line(const std::string &text, log_line &o, std::string *error)
{
    // The false turns exceptions off: bad input gives a discarded value, tested next, instead of a
    // throw.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded())
        return fail(error, "not JSON");
    if (!j.is_object())
        return fail(error, "not a JSON object");
    if (!j.contains("kob_log"))
        return fail(error, j.contains("kob_trace") ? "a line of a simulator's trace, not of a call log"
                                                   : "not a line of a call log (no \"kob_log\" field)");
    // Starting from a fresh log_line keeps fields of an earlier line from showing through where
    // this one lacks them. The refusals above leave o as it was.
    o = log_line();
    if (!field(j, "kob_log", o.format, true, error))
        return false;
    // The format is checked before any other field, so a newer log is refused for its format and
    // not for the first field that happens to differ.
    if (o.format > KOB_LOG_FORMAT)
        return fail(error, "a log of format " + std::to_string(o.format) + ", newer than this program reads (" +
                               std::to_string(KOB_LOG_FORMAT) + ")");
    if (o.format < 1)
        return fail(error, "\"kob_log\" is not a format number");
    static const char *const events[] = {"load", "unload", "call"};
    bool ok = word_field(j, "ev", o.ev, events, true, error) && field(j, "session", o.session, true, error) &&
              field(j, "seq", o.seq, true, error) && field(j, "time", o.time, true, error) &&
              field(j, "mono_us", o.mono_us, true, error) && field(j, "pid", o.pid, true, error) &&
              field(j, "tid", o.tid, true, error) && field(j, "cut", o.cut, false, error);
    if (!ok)
        return false;
    if (o.ev == "load") {
        if (!field(j, "ok", o.ok, true, error) || !field(j, "library", o.library, true, error) ||
            !field(j, "version", o.version, true, error) || !field(j, "program", o.program, true, error) ||
            !field(j, "bits", o.bits, true, error))
            return false;
        // A failed load needs only its reason and is done here. A successful one goes on to the
        // same call fields as an unload.
        if (!o.ok)
            return field(j, "why", o.why, true, error);
    }
    return parse_call_fields(j, o, o.ev == "call", error);
}

bool read_log(const std::string &text, std::vector<log_line> &out, std::string *error,
              std::vector<std::string> *texts)
{
    out.clear();
    if (texts)
        texts->clear();
    size_t at = 0;
    // number also counts the lines skipped below, so it matches the line a text editor shows.
    for (int number = 1; at < text.size(); number++) {
        size_t end = text.find('\n', at);
        bool unended = end == std::string::npos;
        if (unended)
            end = text.size();
        std::string line = text.substr(at, end - at);
        // For a last line without a newline this is one past the size, which ends the loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A run of NUL bytes is a place a writer took and never wrote (it
        // ended in between): the next line follows it.
        line.erase(0, line.find_first_not_of('\0'));
        // A line of nothing but NUL bytes was erased whole just above, as the search gave npos, so
        // it is skipped here like a blank one.
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        log_line l;
        std::string why;
        if (!parse_log_line(line, l, &why)) {
            // Every line is written whole with its newline: a last one
            // without it that does not read is a copy or file cut short.
            if (unended)
                why += ": the file ends inside this line (cut short)";
            // The first refusal ends the reading; out and texts keep the lines before it.
            return fail(error, "line " + std::to_string(number) + ": " + why);
        }
        l.number = number;
        out.push_back(l);
        // Added in the same step as out, so both lists share their indexes. The text is the line
        // without a closing '\r' or leading NUL bytes.
        if (texts)
            texts->push_back(line);
    }
    return true;
}

} // namespace kob
