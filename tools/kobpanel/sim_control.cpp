// The Simulator page's model (sim_control.h).
#include "sim_control.h"

#include "model.h"

namespace kobpanel {

using json = nlohmann::ordered_json;

namespace {

// Turns the page's fields into command lines, and the simulator's JSON results into rows and text.
// The functions that build a command check the fields in turn, gather the words in a local string
// and end in finish(), so *line is written only when the whole command is good and *error tells of
// the first bad field. The other way, parse_state() picks out the members it knows and
// state_summary() words them, while reply_text() renders a result of whatever shape. Nothing is
// kept between calls.
std::string trimmed(const std::string &text)
{
    size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos)
        return std::string();
    size_t b = text.find_last_not_of(" \t");
    return text.substr(a, b - a + 1);
}

// A number field of a command: the line carries it as typed.
bool number(const std::string &field, const std::string &text, int32_t lo, int32_t hi, std::string *out,
            std::string *error)
{
    int32_t v = 0;
    if (!parse_int32(text, lo, hi, &v, field, error))
        return false;
    *out = trimmed(text);
    return true;
}

bool printable(const std::string &text)
{
    // The loop variable has to be unsigned: as a signed char, the bytes of UTF-8 text from 0x80 up
    // would be negative and refused as below 0x20. Line breaks and tabs inside the text are
    // refused, which keeps a command on one line.
    for (unsigned char ch : text)
        if (ch < 0x20 || ch == 0x7f)
            return false;
    return true;
}

// Appends to *line as it goes: address 5 and channel 2 turn "move" into "move 5 2". With a bad
// channel the address has already been added when it returns false, so callers pass a local string
// and drop it on failure. A channel of blanks counts as empty.
bool address_and_channel(const std::string &address, const std::string &channel, std::string *line,
                         std::string *error)
{
    std::string a, c;
    if (!number("address", address, 1, 254, &a, error))
        return false;
    *line += " " + a;
    if (!trimmed(channel).empty()) {
        if (!number("channel", channel, 0, 3, &c, error))
            return false;
        *line += " " + c;
    }
    return true;
}

bool finish(std::string candidate, std::string *line, std::string *error)
{
    // The bound counts bytes, not characters, and a line of exactly that length still passes.
    if (candidate.size() > kob::CONTROL_REQUEST_MAX) {
        *error = "the command is longer than " + std::to_string(kob::CONTROL_REQUEST_MAX) + " bytes";
        return false;
    }
    *line = candidate;
    return true;
}

// Strings lose their quotes, and arrays are joined with slashes, nested ones included: [0, [10,
// -5], 3] gives "0/10/-5/3". Other values, null among them, come out as JSON.
std::string scalar_text(const json &v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_array()) {
        std::string s;
        for (const json &e : v)
            s += (s.empty() ? "" : "/") + scalar_text(e);
        return s;
    }
    return v.dump();
}

} // namespace

bool make_move_command(const std::string &address, const std::string &channel, const std::string &position,
                       std::string *line, std::string *error)
{
    std::string s = "move", p;
    // The address is checked first, so its message wins when several fields are wrong. The
    // position goes last: "move 5 120" without a channel, "move 5 2 120" with channel 2.
    if (!address_and_channel(address, channel, &s, error) ||
        !number("position", position, INT32_MIN, INT32_MAX, &p, error))
        return false;
    return finish(s + " " + p, line, error);
}

bool make_speed_command(const std::string &address, const std::string &channel, const std::string &speed,
                        std::string *line, std::string *error)
{
    std::string s = "speed", v;
    if (!address_and_channel(address, channel, &s, error) ||
        !number("speed", speed, INT32_MIN, INT32_MAX, &v, error))
        return false;
    return finish(s + " " + v, line, error);
}

bool make_input_command(const std::string &address, const std::string &value, std::string *line,
                        std::string *error)
{
    std::string s = "input", v;
    // The empty channel makes this add the address alone.
    if (!address_and_channel(address, "", &s, error))
        return false;
    // The word is tried before the number and must be in lower case. When neither fits, the
    // message about the number is kept and the word is added to it as the other choice.
    if (trimmed(value) == "output")
        v = "output";
    else if (!number("input", value, INT32_MIN, INT32_MAX, &v, error)) {
        *error += " or the word output";
        return false;
    }
    return finish(s + " " + v, line, error);
}

bool make_add_command(const std::string &family, const std::string &address, const std::string &keys,
                      std::string *line, std::string *error)
{
    std::string f = trimmed(family);
    // The family must be a single word, because a blank inside it would push the address out of
    // its place in the line. Whether the simulator knows the family is not checked here.
    if (f.empty() || f.find_first_of(" \t") != std::string::npos || !printable(f)) {
        *error = "family: choose Q4, P6, LX9 or NQ7";
        return false;
    }
    std::string s = "add " + f;
    if (!address_and_channel(address, "", &s, error))
        return false;
    std::string k = trimmed(keys);
    if (!printable(k)) {
        *error = "keys: one line of key=value words";
        return false;
    }
    // Without keys the line ends at the address, with no blank after it.
    return finish(k.empty() ? s : s + " " + k, line, error);
}

bool make_remove_command(const std::string &address, std::string *line, std::string *error)
{
    std::string s = "remove";
    if (!address_and_channel(address, "", &s, error))
        return false;
    return finish(s, line, error);
}

bool make_fault_command(const std::string &kind, const std::string &rule, std::string *line, std::string *error)
{
    if (kind != "delay" && kind != "no-answer" && kind != "fail") {
        *error = "fault: choose delay, no-answer or fail";
        return false;
    }
    // Only an empty or unprintable rule is refused here; its parts are not checked. The kind has
    // been checked before this, so the message for an empty rule can show the form that fits it.
    std::string r = trimmed(rule);
    if (r.empty()) {
        *error = kind == "delay" ? "rule: enter CODE:MS, e.g. Q4GetPosition:1500"
               : kind == "fail"  ? "rule: enter CODE:RESULT[:MESSAGE], e.g. 28:3002:gone"
                                 : "rule: enter a command code or name, e.g. Q4GetPosition";
        return false;
    }
    if (!printable(r)) {
        *error = "rule: one line of text";
        return false;
    }
    return finish("fault " + kind + " " + r, line, error);
}

bool check_command_line(const std::string &text, std::string *line, std::string *error)
{
    std::string t = trimmed(text);
    if (t.empty()) {
        *error = "command: enter a command (help lists them)";
        return false;
    }
    if (!printable(t)) {
        *error = "command: one line of text";
        return false;
    }
    return finish(t, line, error);
}

// A member that is missing or of an unexpected type leaves its field at the default, which
// state_summary() reads as "not said". So a partial state is still valid, and only a result that
// is no object at all gives an error.
sim_state parse_state(const json &result)
{
    sim_state s;
    if (!result.is_object()) {
        s.error = "the state is not a JSON object";
        return s;
    }
    s.valid = true;
    // Either spelling is accepted; if both are present, the second one decides.
    for (const char *key : {"initialised", "initialized"}) {
        auto it = result.find(key);
        if (it != result.end() && it->is_boolean())
            s.initialized = it->get<bool>() ? 1 : 0;
    }
    auto port = result.find("port");
    if (port != result.end() && port->is_number_integer())
        s.port = port->get<int>();
    auto baud = result.find("baud");
    if (baud != result.end() && baud->is_number_integer())
        s.baud = baud->get<int>();
    auto clients = result.find("clients");
    if (clients != result.end() && clients->is_array())
        s.clients = (int)clients->size();
    auto devices = result.find("devices");
    if (devices != result.end() && devices->is_array()) {
        for (const json &d : *devices) {
            if (!d.is_object())
                continue;
            sim_device row;
            std::string details;
            // ordered_json keeps the members in the order they were sent, so the details read in
            // that order too. Members without a branch of their own go into the details, as does
            // an address or family of the wrong type; null values are dropped.
            for (auto it = d.begin(); it != d.end(); ++it) {
                const std::string &k = it.key();
                if (k == "address" && it->is_number_integer())
                    row.address = it->get<int>();
                else if (k == "family" && it->is_string())
                    row.family = it->get<std::string>();
                else if (k == "positions" || k == "position")
                    row.positions = scalar_text(*it);
                else if (k == "speeds" || k == "speed")
                    row.speeds = scalar_text(*it);
                // Shown in the device list already.
                else if (k == "model" || k == "serial" || k == "version")
                    continue;
                else if (k == "clocks_running") {
                    // Clocks are mentioned only when one of them stands still: [true, true] adds
                    // nothing, [true, false] adds "clocks_running=true/false". An element that is
                    // not a boolean counts as not running, but a value that is not an array adds
                    // nothing.
                    bool all_running = true;
                    if (it->is_array())
                        for (const json &r : *it)
                            all_running = all_running && r.is_boolean() && r.get<bool>();
                    if (!all_running)
                        details += std::string(details.empty() ? "" : ", ") + "clocks_running=" + scalar_text(*it);
                } else if (!it->is_null())
                    details += (details.empty() ? "" : ", ") + k + "=" + scalar_text(*it);
            }
            row.details = details;
            s.devices.push_back(row);
        }
    }
    // Rules are gathered from both members, those under "faults" first.
    for (const char *key : {"faults", "rules"}) {
        auto rules = result.find(key);
        if (rules == result.end() || !rules->is_array())
            continue;
        for (const json &r : *rules)
            s.rules.push_back(r.is_string() ? r.get<std::string>() : r.dump());
    }
    return s;
}

namespace {

// Differs from scalar_text() in that null reads "-" and an array would stay JSON.
std::string plain_text(const json &v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return "-";
    return v.dump();
}

// An object on one line, for an item of a list: "address=1 family=Q4".
std::string words(const json &object)
{
    // Lists inside the object are joined with slashes to stay one word: an address of 1 with
    // positions [0, 10] gives "address=1 positions=0/10".
    std::string s;
    for (auto it = object.begin(); it != object.end(); ++it)
        s += (s.empty() ? "" : " ") + it.key() + "=" + (it->is_primitive() ? plain_text(*it) : scalar_text(*it));
    return s;
}

// Appends to out and calls itself for an object within the object, with two more blanks of indent
// each time, so the nesting of the JSON shows as indentation.
void member_lines(const json &object, const std::string &indent, std::string &out)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const json &v = *it;
        std::string line = indent + it.key() + ":";
        if (v.is_object() && !v.empty()) {
            out += line + "\n";
            member_lines(v, indent + "  ", out);
            continue;
        }
        // True only for a list that is not empty and holds nothing but objects. A mixed list goes
        // to the comma form below, where its objects are written as JSON.
        bool objects = v.is_array() && !v.empty();
        for (const json &e : v.is_array() ? v : json::array())
            objects = objects && e.is_object();
        if (objects) {
            out += line + "\n";
            for (const json &e : v)
                out += indent + "  " + words(e) + "\n";
            continue;
        }
        if (v.is_array()) {
            std::string items;
            for (const json &e : v)
                items += (items.empty() ? "" : ", ") + (e.is_primitive() ? plain_text(e) : e.dump());
            line += " " + (items.empty() ? std::string("none") : items);
        } else if (v.is_object()) {
            // Only an empty object gets this far, as the others were handled at the top of the
            // loop.
            line += " none";
        } else {
            line += " " + plain_text(v);
        }
        out += line + "\n";
    }
}

} // namespace

std::string reply_text(const json &result)
{
    // Stays empty for null, which on_control() on the page shows as "done".
    std::string out;
    if (result.is_null())
        return out;
    if (result.is_string())
        out = result.get<std::string>();
    else if (result.is_array())
        for (const json &e : result)
            out += (e.is_object() ? words(e) : e.is_primitive() ? plain_text(e) : e.dump()) + "\n";
    else if (result.is_object())
        member_lines(result, "", out);
    else
        out = result.dump();
    // Removes the line end that the list and object forms leave, and also those at the end of a
    // plain string.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string state_summary(const sim_state &s)
{
    if (!s.valid)
        return s.error;
    // Parts that were not said are left out. Initialized 1, port 1, 9600 baud, one device, one
    // client and no rules give "bus initialised on COM1, 9600 baud, 1 device, 1 client, no fault
    // rules"; the device count and the rules are there in any case.
    std::string r;
    if (s.initialized == 1)
        r = s.port ? "bus initialised on COM" + std::to_string(s.port) + ", " : "bus initialised, ";
    else if (s.initialized == 0)
        r = "bus not initialised, ";
    if (s.baud)
        r += std::to_string(s.baud) + " baud, ";
    r += std::to_string(s.devices.size()) + (s.devices.size() == 1 ? " device" : " devices");
    if (s.clients >= 0)
        r += ", " + std::to_string(s.clients) + (s.clients == 1 ? " client" : " clients");
    if (s.rules.empty())
        r += ", no fault rules";
    else {
        r += ", faults: ";
        for (size_t i = 0; i < s.rules.size(); i++)
            r += (i ? "; " : "") + s.rules[i];
    }
    return r;
}

} // namespace kobpanel
