// Reading the control channel's replies (control_reply.h).
#include "control_reply.h"

namespace kob {

using json = nlohmann::ordered_json;

bool parse_control_reply(const std::string &line, control_reply &reply, std::string *error)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    json j = json::parse(text, nullptr, false);
    const char *problem = nullptr;
    if (j.is_discarded())
        problem = "the reply is not JSON";
    else if (!j.is_object() || !j.contains("ok") || !j["ok"].is_boolean())
        problem = "the reply has no \"ok\"";
    else if (j["ok"] && !j.contains("result"))
        problem = "the reply has no \"result\"";
    else if (!j["ok"] && (!j.contains("error") || !j["error"].is_string()))
        problem = "the reply has no \"error\"";
    if (problem) {
        if (error)
            *error = std::string(problem) + ": " + text.substr(0, 200);
        return false;
    }
    reply.ok = j["ok"];
    reply.result = reply.ok ? j["result"] : json();
    reply.error = reply.ok ? std::string() : j["error"].get<std::string>();
    return true;
}

namespace {

bool plain(const json &v) { return v.is_primitive(); }

// An array of numbers, booleans or nulls: shown as one word, "0,0,5,0".
bool plain_values(const json &v)
{
    if (!v.is_array() || v.empty())
        return false;
    for (const json &e : v)
        if (!plain(e) || e.is_string())
            return false;
    return true;
}

std::string joined(const json &values)
{
    std::string t;
    for (size_t i = 0; i < values.size(); i++)
        t += (i ? "," : "") + values[i].dump();
    return t;
}

// A plain value as one word: a string bare when it can be, otherwise quoted.
std::string word_of(const json &v)
{
    if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        bool bare = !s.empty() && s.find_first_of(" \t\"=,") == std::string::npos;
        return bare ? s : v.dump();
    }
    return v.dump();
}

// An object on one line: key=value words; an array of plain values joined
// by commas; a member that is itself an object as key.member=value words.
// Anything else (a list of texts or objects inside an object inside a
// list) as its JSON, so that nothing is left out.
std::string object_line(const json &o, const std::string &prefix)
{
    std::string t;
    for (const auto &kv : o.items()) {
        const json &v = kv.value();
        std::string key = prefix + kv.key();
        std::string part;
        if (plain(v)) {
            part = key + "=" + word_of(v);
        } else if (plain_values(v)) {
            part = key + "=" + joined(v);
        } else if (v.is_object() && !v.empty()) {
            part = object_line(v, key + ".");
        } else {
            part = key + "=" + v.dump();
        }
        t += (t.empty() ? "" : " ") + part;
    }
    return t;
}

// One item of a list, on its line: a text as it is, an object as its words.
std::string item_line(const json &v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_object())
        return object_line(v, "");
    if (plain_values(v))
        return joined(v);
    return v.dump();
}

} // namespace

std::string control_result_text(const json &result)
{
    if (result.is_string()) {
        std::string t = result.get<std::string>();
        if (t.empty() || t.back() != '\n')
            t += "\n";
        return t;
    }
    if (result.is_array()) {
        std::string t;
        for (const json &v : result)
            t += item_line(v) + "\n";
        return t;
    }
    if (!result.is_object())
        return result.dump() + "\n";
    // The plain members first, on one line; then each object member on a
    // line of its own, and each list of texts or objects as its name and
    // then its items, indented, one a line.
    json flat = json::object();
    std::string t, rest;
    for (const auto &kv : result.items()) {
        const json &v = kv.value();
        if (plain(v) || plain_values(v)) {
            flat[kv.key()] = v;
        } else if (v.is_object()) {
            rest += kv.key() + ": " + (v.empty() ? std::string("none") : object_line(v, "")) + "\n";
        } else if (v.is_array()) {
            if (v.empty()) {
                rest += kv.key() + ": none\n";
                continue;
            }
            rest += kv.key() + ":\n";
            for (const json &e : v)
                rest += "  " + item_line(e) + "\n";
        }
    }
    if (!flat.empty())
        t = object_line(flat, "") + "\n";
    t += rest;
    return t.empty() ? "none\n" : t;
}

} // namespace kob
