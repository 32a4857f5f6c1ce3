// Client reports and their JSON (report.h).
#include "report.h"

#include "kob/block.h"

#include <errno.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>

namespace stress {

namespace {

// The order must follow the numeric values of event_kind: kind_name indexes the table by the enum
// value, and from_json casts the index back. A new kind needs its name at the matching position.
const char *const KIND_NAMES[] = {"timeout", "lockfail", "abandoned", "late",
                                  "unexpected", "mismatch", "slow", "answered"};

} // namespace

const char *kind_name(event_kind k) { return KIND_NAMES[(int)k]; }

// Kinds go into the JSON as names rather than numbers, so the text does not depend on the enum's
// numbering.
void to_json(nlohmann::json &j, event_kind k) { j = kind_name(k); }

void from_json(const nlohmann::json &j, event_kind &k)
{
    const std::string name = j.get<std::string>();
    for (size_t i = 0; i < std::size(KIND_NAMES); i++)
        if (name == KIND_NAMES[i]) {
            k = (event_kind)i;
            return;
        }
    // An unknown name throws a type derived from nlohmann::json::exception, which parse_report
    // catches and turns into false.
    throw nlohmann::json::other_error::create(501, "unknown event kind " + name, &j);
}

// The generated functions use the kind conversions above for the kind member. The reading side
// throws when a listed member is absent, so one incomplete event makes parse_report refuse the
// whole report.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(event, kind, start, end, status, detail)

void status_span::add(double start, double end)
{
    // One call is treated as a span of count 1 and goes through merge, so the min and max rules
    // exist only there. Adding (1, 4) and then (2, 3) gives count 2, first 1, last 4, first_end 3
    // and last_start 2.
    status_span one;
    one.count = 1;
    one.first = one.last_start = start;
    one.last = one.first_end = end;
    merge(one);
}

void status_span::merge(const status_span &o)
{
    // The times of an empty span mean nothing and must not take part in the comparisons.
    if (!o.count)
        return;
    // While count is zero this span has no times of its own, so each of the four tests takes the
    // other's value outright.
    if (!count || o.first < first)
        first = o.first;
    if (!count || o.last > last)
        last = o.last;
    if (!count || o.first_end < first_end)
        first_end = o.first_end;
    if (!count || o.last_start > last_start)
        last_start = o.last_start;
    // This has to stay last, since the tests above read count to learn whether the span was empty
    // before the merge.
    count += o.count;
}

namespace {

// The counters of a report, by their name in the JSON. Counts of calls add
// up over threads; the others are the process's own.
struct long_field {
    const char *key;
    long client_report::*field;
    // When false, the loop in merge_report leaves the field alone.
    bool adds_up;
};
// Drives merging, writing and parsing alike. An entry added here is also required at once by
// parse_report, which refuses a report without that key.
const long_field LONG_FIELDS[] = {
    {"calls", &client_report::calls, true},
    {"failures", &client_report::failures, true},
    {"mismatches", &client_report::mismatches, true},
    {"unexpected", &client_report::unexpected, true},
    {"slow", &client_report::slow, true},
    {"lock_timeouts", &client_report::lock_timeouts, true},
    {"lock_abandoned", &client_report::lock_abandoned, true},
    {"ack_timeouts", &client_report::ack_timeouts, true},
    {"hung_threads", &client_report::hung_threads, false},
    {"cycles", &client_report::cycles, true},
    {"checks", &client_report::checks, true},
    {"settled_checks", &client_report::settled_checks, true},
    {"handles_before", &client_report::handles_before, false},
    {"handles_after", &client_report::handles_after, false},
    {"load_failed", &client_report::load_failed, false},
    {"events_dropped", &client_report::events_dropped, true},
    {"clean_tail", &client_report::clean_tail, false},
};

} // namespace

// Fields that neither add up nor are handled below, such as load_ms and the handle counts, keep
// the value already in into.
void merge_report(client_report &into, const client_report &from)
{
    for (const long_field &lf : LONG_FIELDS)
        if (lf.adds_up)
            into.*lf.field += from.*lf.field;
    // A negative clean_tail stands for no value, and otherwise the smallest wins. With -1 in into,
    // merging 5 gives 5, then 3 gives 3, and a further -1 changes nothing.
    if (from.clean_tail >= 0 && (into.clean_tail < 0 || from.clean_tail < into.clean_tail))
        into.clean_tail = from.clean_tail;
    if (from.slowest_ms > into.slowest_ms)
        into.slowest_ms = from.slowest_ms;
    // A status not yet in into starts as an empty span, which merge fills with the other's values.
    for (const auto &st : from.statuses)
        into.statuses[st.first].merge(st.second);
    into.events.insert(into.events.end(), from.events.begin(), from.events.end());
}

std::string report_json(const client_report &r)
{
    nlohmann::json j;
    for (const long_field &lf : LONG_FIELDS)
        j[lf.key] = r.*lf.field;
    j["slowest_ms"] = r.slowest_ms;
    j["load_ms"] = r.load_ms;
    // Set up front so that a report without statuses still has the key, which parse_report
    // demands.
    j["statuses"] = nlohmann::json::array();
    for (const auto &st : r.statuses)
        j["statuses"].push_back({{"status", st.first},
                                 {"count", st.second.count},
                                 {"first", st.second.first},
                                 {"last", st.second.last},
                                 {"first_end", st.second.first_end},
                                 {"last_start", st.second.last_start}});
    j["events"] = r.events;
    return j.dump(1);
}

bool parse_report(const std::string &text, client_report *out)
{
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        // Everything is read into a local report and copied out at the end, so *out is unchanged
        // when parsing fails halfway.
        client_report r;
        for (const long_field &lf : LONG_FIELDS)
            r.*lf.field = j.at(lf.key).get<long>();
        r.slowest_ms = j.at("slowest_ms").get<double>();
        r.load_ms = j.at("load_ms").get<double>();
        for (const nlohmann::json &st : j.at("statuses")) {
            status_span sp;
            sp.count = st.at("count").get<long>();
            sp.first = st.at("first").get<double>();
            sp.last = st.at("last").get<double>();
            sp.first_end = st.at("first_end").get<double>();
            sp.last_start = st.at("last_start").get<double>();
            // Merging rather than assigning lets repeated entries for one status combine.
            r.statuses[st.at("status").get<int32_t>()].merge(sp);
        }
        r.events = j.at("events").get<std::vector<event>>();
        *out = r;
        return true;
    } catch (const nlohmann::json::exception &) {
        return false;
    }
}

bool write_report(const std::string &path, const client_report &r)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << report_json(r) << '\n';
    // Closing flushes the buffered text, so a write error may show only now; the state is tested
    // afterwards for that reason.
    f.close();
    return !f.fail();
}

// Builds the text under which equal requests are counted together. Code 7 with words 1 and -2 and
// bytes 0x0a 0xff gives "7:1,-2:0aff"; with no words and no bytes it is "7:". When n is zero,
// bytes is not read.
std::string request_key(int32_t code, const std::vector<int32_t> &words, const uint8_t *bytes, size_t n)
{
    std::string key = std::to_string(code) + ":";
    for (size_t i = 0; i < words.size(); i++)
        key += (i ? "," : "") + std::to_string(words[i]);
    if (n) {
        static const char hex[] = "0123456789abcdef";
        key += ":";
        for (size_t i = 0; i < n; i++) {
            key += hex[bytes[i] >> 4];
            key += hex[bytes[i] & 15];
        }
    }
    return key;
}

namespace {

// The value of " name=" in an exchange line, up to the next blank.
bool field(const std::string &line, const char *name, std::string *value)
{
    // The leading blank keeps a name from matching the tail of a longer one. If no blank or line
    // end follows the value, the length passed to substr is huge and is cut at the end of the
    // line.
    std::string tag = std::string(" ") + name + "=";
    size_t at = line.find(tag);
    if (at == std::string::npos)
        return false;
    at += tag.size();
    *value = line.substr(at, line.find_first_of(" \r\n", at) - at);
    return true;
}

bool whole_number(const std::string &text, int base, int64_t *v)
{
    // strtoll would accept an empty text as 0 with nothing left over, so it is refused here.
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise be taken for a new one.
    errno = 0;
    long long n = strtoll(text.c_str(), &end, base);
    if (errno || *end)
        return false;
    *v = n;
    return true;
}

} // namespace

bool trace_request(const std::string &line, std::string *key)
{
    // "<seconds> client=<id or -> <Name>(<code>)": the exchange lines alone
    // have the client field second.
    size_t blank = line.find(' ');
    if (blank == std::string::npos || line.compare(blank, 8, " client=") != 0)
        return false;
    size_t name = line.find(' ', blank + 1);
    // A failed search is carried along as npos, so the single test of close covers all three.
    size_t open = name == std::string::npos ? name : line.find('(', name);
    size_t close = open == std::string::npos ? open : line.find(')', open);
    int64_t code = 0;
    if (close == std::string::npos || !whole_number(line.substr(open + 1, close - open - 1), 10, &code))
        return false;
    // The 8 is the length of " client=". In "0.5 client=0x1f Name(7)" blank is 3 and name is 15,
    // so 4 characters from position 11 are taken: "0x1f".
    std::string client = line.substr(blank + 8, name - blank - 8), req, bytes;
    std::vector<int32_t> words;
    // These two are keyed by the client id alone, so a line whose client is "-" is refused.
    if (code == KOB_CMD_REGISTER || code == KOB_CMD_UNREGISTER) {
        int64_t id = 0;
        if (client.compare(0, 2, "0x") != 0 || !whole_number(client.substr(2), 16, &id))
            return false;
        // Keeps the low 32 bits as a signed word: 0xfffffffe becomes -2 in the key.
        words.push_back((int32_t)(uint32_t)id);
        *key = request_key((int32_t)code, words);
        return true;
    }
    // Only the text after the name: a register's caption, which could hold
    // anything, comes after it but is not read here.
    std::string rest = line.substr(close + 1);
    if (field(rest, "req", &req)) {
        size_t from = 0;
        // For "1,2" the parts start at 0 and 2, and the loop ends once from reaches the size. An
        // empty req gives no words, while an empty part between two commas fails in whole_number.
        while (from < req.size()) {
            size_t comma = req.find(',', from);
            int64_t w = 0;
            if (!whole_number(req.substr(from, comma == std::string::npos ? comma : comma - from), 10, &w))
                return false;
            words.push_back((int32_t)w);
            from = comma == std::string::npos ? req.size() : comma + 1;
        }
    }
    *key = request_key((int32_t)code, words);
    // The digits are copied as they stand, so they match request_key only as lower-case hex
    // without separators. An empty value adds no colon, just as request_key adds none for n zero.
    if (field(rest, "bytes", &bytes) && !bytes.empty())
        *key += ":" + bytes;
    return true;
}

void add_sent(sent_tally &into, const sent_tally &from)
{
    for (const auto &kv : from) {
        into[kv.first].sent += kv.second.sent;
        into[kv.first].ok += kv.second.ok;
    }
}

// Writes one "sent ok key" line per request. The key must hold no blanks, because read_sent takes
// it as a single word.
bool write_sent(const std::string &path, const sent_tally &t)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (const auto &kv : t)
        f << kv.second.sent << ' ' << kv.second.ok << ' ' << kv.first << '\n';
    // The closing line tells read_sent that the file is complete.
    f << "end\n";
    f.close();
    return !f.fail();
}

// Adds to what *t already holds, and only once "end" is reached; a failed read leaves *t as it
// was.
bool read_sent(const std::string &path, sent_tally *t)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    sent_tally read;
    std::string line;
    while (std::getline(f, line)) {
        if (line == "end") {
            add_sent(*t, read);
            return true;
        }
        std::istringstream words(line);
        sent_count c;
        std::string key;
        if (!(words >> c.sent >> c.ok >> key))
            return false;
        read[key].sent += c.sent;
        read[key].ok += c.ok;
    }
    return false;   // cut short: its writer was killed
}

bool read_report(const std::string &path, client_report *r)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return parse_report(text, r);
}

} // namespace stress
