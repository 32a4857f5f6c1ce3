// Client reports and their JSON (report.h).
#include "report.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace stress {

namespace {

const char *const KIND_NAMES[] = {"timeout", "lockfail", "abandoned", "late",
                                  "unexpected", "mismatch", "slow"};

} // namespace

const char *kind_name(event_kind k) { return KIND_NAMES[(int)k]; }

void to_json(nlohmann::json &j, event_kind k) { j = kind_name(k); }

void from_json(const nlohmann::json &j, event_kind &k)
{
    const std::string name = j.get<std::string>();
    for (size_t i = 0; i < std::size(KIND_NAMES); i++)
        if (name == KIND_NAMES[i]) {
            k = (event_kind)i;
            return;
        }
    throw nlohmann::json::other_error::create(501, "unknown event kind " + name, &j);
}

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(event, kind, start, end, status, detail)

void status_span::add(double start, double end)
{
    if (!count || start < first)
        first = start;
    if (!count || end > last)
        last = end;
    count++;
}

void status_span::merge(const status_span &o)
{
    if (!o.count)
        return;
    if (!count || o.first < first)
        first = o.first;
    if (!count || o.last > last)
        last = o.last;
    count += o.count;
}

namespace {

// The counters of a report, by their name in the JSON. Counts of calls add
// up over threads; the others are the process's own.
struct long_field {
    const char *key;
    long client_report::*field;
    bool adds_up;
};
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
    {"handles_before", &client_report::handles_before, false},
    {"handles_after", &client_report::handles_after, false},
    {"load_failed", &client_report::load_failed, false},
    {"events_dropped", &client_report::events_dropped, true},
    {"clean_tail", &client_report::clean_tail, false},
};

} // namespace

void merge_report(client_report &into, const client_report &from)
{
    for (const long_field &lf : LONG_FIELDS)
        if (lf.adds_up)
            into.*lf.field += from.*lf.field;
    if (from.clean_tail >= 0 && (into.clean_tail < 0 || from.clean_tail < into.clean_tail))
        into.clean_tail = from.clean_tail;
    if (from.slowest_ms > into.slowest_ms)
        into.slowest_ms = from.slowest_ms;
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
    j["statuses"] = nlohmann::json::array();
    for (const auto &st : r.statuses)
        j["statuses"].push_back({{"status", st.first},
                                 {"count", st.second.count},
                                 {"first", st.second.first},
                                 {"last", st.second.last}});
    j["events"] = r.events;
    return j.dump(1);
}

bool parse_report(const std::string &text, client_report *out)
{
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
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
    f.close();
    return !f.fail();
}

bool read_report(const std::string &path, client_report *r)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return parse_report(text, r);
}

} // namespace stress
