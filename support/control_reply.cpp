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

std::string word_of(const json &v)
{
    if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        bool bare = !s.empty() && s.find_first_of(" \t\"=") == std::string::npos;
        return bare ? s : v.dump();
    }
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
        bool all_plain = true;
        for (const json &v : result)
            all_plain = all_plain && plain(v);
        if (!all_plain)
            return result.dump(2) + "\n";
        for (const json &v : result)
            t += (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
        return t;
    }
    if (result.is_object()) {
        bool all_plain = true;
        for (const auto &kv : result.items())
            all_plain = all_plain && plain(kv.value());
        if (all_plain && !result.empty()) {
            std::string t;
            for (const auto &kv : result.items())
                t += (t.empty() ? "" : " ") + kv.key() + "=" + word_of(kv.value());
            return t + "\n";
        }
    }
    return result.dump(2) + "\n";
}

} // namespace kob
