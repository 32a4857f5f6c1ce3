/*
 * Runs one-line text commands on the simulator's state and turns each into a JSON reply.
 * control_line_reader cuts incoming bytes into lines; control_run checks a line, splits it into
 * words and calls the handler of the matching row, which returns a control_outcome. Handlers work
 * through the same bus state that the binary commands use, and get the time as a parameter. save
 * only prepares its file: control_finish_save writes it, and must run before control_reply_line
 * and control_trace_line, because it can still turn the outcome into an error.
 */
#include "control.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <functional>
#include <memory>

#include "bus_file.h"
#include "number.h"
#include "options.h"
#include "control_commands.h"
#include "suggest.h"
#include "utf8.h"

namespace kobsim {

using json = control_json;

namespace {

// Limit for the whole list, not for each command code.
enum { FAULT_RULES_MAX = 256 };

using kobsupport::describe;
using kobsupport::number_error;
using kobsupport::parse_integer;

// The words of a request, split at blanks; `rest[i]` is the text from word
// i to the end of the line (for the arguments that may hold blanks).
struct words {
    std::vector<std::string> w;
    std::vector<std::string> rest;
};

// Both lists get one entry per word, so an index valid in w is valid in rest. The line "save my
// file.txt " gives the words save, my and file.txt, and rest[1] is "my file.txt".
words split(const std::string &line)
{
    words r;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        // Blanks at the end of the line make no empty word.
        if (i == line.size()) break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        r.w.push_back(line.substr(start, i - start));
        // Finds at least the word just read, so the result is never npos here; it trims the blanks
        // at the end of the line.
        size_t end = line.find_last_not_of(" \t");
        r.rest.push_back(line.substr(start, end + 1 - start));
    }
    return r;
}

// Ignores case, so command names and sub-words may be typed in upper or lower case.
bool same(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

control_outcome failure(const std::string &error)
{
    control_outcome o;
    o.error = error;
    return o;
}

// changed tells the caller that the command altered the state; queries leave it false.
control_outcome success(json result, bool changed = false)
{
    control_outcome o;
    o.ok = true;
    o.result = std::move(result);
    o.changed = changed;
    return o;
}

// A number within [lo, hi] by the shared parser; `what` names it in the error.
bool number(const std::string &text, int64_t lo, int64_t hi, int32_t &value, const char *what, std::string *error)
{
    number_error e = parse_integer(text, lo, hi, value);
    if (e == number_error::none) return true;
    *error = std::string(what) + ": " + describe(e, text, lo, hi);
    return false;
}

// The device at the address the user gave, or an error.
bool device_at(const sim_state &st, const std::string &text, int &dev, std::string *error)
{
    int32_t address;
    if (!number(text, ADDRESS_MIN, ADDRESS_MAX, address, "address", error)) return false;
    dev = bus_find(st.s.b, address);
    // On failure dev is not a usable index, so callers must test the returned bool first.
    if (dev < 0) *error = "no device at address " + std::to_string(address);
    return dev >= 0;
}

family family_of(const sim_state &st, int dev) { return st.s.b.setup.dev[dev].fam; }

// The position a move or speed command means. The channel is numbered as the
// family's own calls and bus file keys number it: none for a Q4 (one
// position), 1 and 2 for an LX9 (LX9GetPosition1/2, position1/2), 0..3 for
// an NQ7 (its channel argument, position0..3). `args` holds ADDRESS,
// [CHANNEL,] VALUE; `channel` is -1 for a Q4.
bool pick_axis(const sim_state &st, const std::vector<std::string> &args, const char *command, int &dev, int &axis,
               int &channel, std::string *error)
{
    // args does not include the command word, so two arguments are ADDRESS VALUE and three are
    // ADDRESS CHANNEL VALUE. Only the channel is read here; the caller parses the value.
    const std::string usage = std::string(command) + " ADDRESS [CHANNEL] " +
                              (strcmp(command, "move") == 0 ? "POSITION" : "COUNTS_PER_S");
    if (args.size() != 2 && args.size() != 3) {
        *error = "usage: " + usage;
        return false;
    }
    if (!device_at(st, args[0], dev, error)) return false;
    family f = family_of(st, dev);
    std::string at = std::string(family_article(f)) + " at address " + args[0];
    channel = -1;
    switch (f) {
    case FAMILY_Q4:
        // A third argument is refused rather than ignored, since the user seems to mean a channel
        // that a Q4 does not have.
        if (args.size() == 3) {
            *error = at + " has one position: " + command + " ADDRESS " +
                    (strcmp(command, "move") == 0 ? "POSITION" : "COUNTS_PER_S");
            return false;
        }
        axis = 0;
        return true;
    case FAMILY_LX9:
    case FAMILY_NQ7: {
        bool lx9 = f == FAMILY_LX9;
        const char *channels = lx9 ? "positions 1 and 2" : "channels 0..3";
        // With two arguments the channel is missing; it is asked for rather than taken as the
        // first one.
        if (args.size() == 2) {
            *error = at + " has " + channels + ": " + command + " ADDRESS CHANNEL " +
                    (strcmp(command, "move") == 0 ? "POSITION" : "COUNTS_PER_S");
            return false;
        }
        int32_t c;
        if (!number(args[1], lx9 ? 1 : 0, lx9 ? 2 : 3, c, "channel", error)) {
            *error += " (" + at + " has " + channels + ")";
            return false;
        }
        channel = c;
        // axis is the index into pos, channel the user's number. In "move 5 2 1000", channel 2
        // means axis 1 on an LX9 but axis 2 on an NQ7.
        axis = lx9 ? c - 1 : c;
        return true;
    }
    // Reached by a P6, which has inputs and outputs but no position.
    default:
        *error = at + " has no position";
        return false;
    }
}

// Describes device i as it is at now_ns: address, positions and outputs from the state, identity
// from the setup. Keys a family has no use for are left out, so readers must expect them to be
// absent.
json device_json(const bus &b, int i, int64_t now_ns)
{
    const device_setup &d = b.setup.dev[i];
    const device_state &st = b.state[i];
    json j;
    j["address"] = st.address;
    j["family"] = family_name(d.fam);
    j["model"] = d.model;
    j["serial"] = d.serial;
    j["version"] = d.version;
    if (st.address != d.address) j["initial_address"] = d.address;   // InitializeKOB takes it back there
    int axes = family_axes(d.fam);
    if (axes > 0) {
        std::vector<int32_t> pos, speed;
        std::vector<bool> running;
        for (int a = 0; a < axes; a++) {
            // Worked out for now_ns, the same for each axis, so the positions belong together.
            pos.push_back(axis_read(st.pos[a], now_ns));
            speed.push_back(st.pos[a].speed);
            running.push_back(st.pos[a].running);
        }
        j["positions"] = pos;
        j["speeds"] = speed;
        j["clocks_running"] = running;
        // The stored mode, even while a volatile one hides it from NQ7GetMode; that one has its
        // own key below.
        j["mode"] = st.mode;
        if (d.fam == FAMILY_NQ7) {
            // null means that no volatile mode is in force, which a plain 0 could not tell from
            // mode 0.
            j["volatile_mode"] = st.volatile_mode_set ? json(st.volatile_mode) : json(nullptr);
            j["resolutions"] = std::vector<int32_t>(st.resolution, st.resolution + 4);
            j["cmr"] = std::vector<int32_t>(st.cmr, st.cmr + 4);
        } else {
            // Element 0 is the one the Q4 and LX9 resolution commands use.
            j["resolution"] = st.resolution[0];
        }
    }
    if (d.fam == FAMILY_P6 || d.fam == FAMILY_LX9) {
        // input says where the value comes from, either the word "output" or a number; input_value
        // is what a GetInput command would read now.
        j["input"] = d.input_loopback ? json("output") : json(d.input);
        j["input_value"] = d.input_loopback ? st.output : d.input;
        j["output"] = st.output;
        j["initial_output"] = st.initial_output;
    }
    if (d.fam == FAMILY_P6) {
        j["motors"] = st.motors;
        j["initial_motors"] = st.initial_motors;
    }
    return j;
}

// The bus as it stands at now_ns, in the text form of a bus file. bus_current_setup first turns
// the running state back into a setup, which is what the formatter takes.
std::string bus_text(const sim_state &st, int64_t now_ns)
{
    std::unique_ptr<bus_setup> now(new bus_setup());
    bus_current_setup(st.s.b, now_ns, *now);
    // Room for 400 bytes per device and 64 more, sized for a full bus.
    std::vector<char> text(BUS_MAX_DEVICES * 400 + 64);
    size_t n = format_bus_text(*now, text.data(), text.size());
    return std::string(text.data(), n);
}

// --- the commands ------------------------------------------------------------

typedef std::function<control_outcome(sim_state &, const words &, int64_t)> command_fn;

// name is compared without regard to case by control_run.
struct control_row {
    const char *name;
    command_fn run;
};

control_outcome cmd_bus(sim_state &st, const words &w, int64_t now)
{
    if (w.w.size() != 1) return failure("usage: bus");
    return success(bus_text(st, now));
}

// Touches no file: it takes the text now, so the file shows the bus at this moment, and leaves
// path and text in the outcome for control_finish_save.
control_outcome cmd_save(sim_state &st, const words &w, int64_t now)
{
    if (w.w.size() < 2) return failure("usage: save FILE");
    // The rest of the line, not the second word, so a path may hold blanks without quotes.
    std::string path = w.rest[1];
    // One pair of surrounding quotes is dropped. A path of just two quotes becomes empty and is
    // refused below; a single quote character stays as it is.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (path.empty()) return failure("usage: save FILE");
    control_outcome o = success(json{{"file", path}, {"devices", st.s.b.setup.count}});
    o.save_path = path;
    o.save_text = bus_text(st, now);
    return o;
}

// The words of move and speed: the axis (pick_axis), then a 32-bit value.
struct axis_value {
    int dev, axis, channel;
    int32_t value;
};

bool read_axis_value(const sim_state &st, const words &w, const char *command, const char *value_name,
                     axis_value &out, std::string *error)
{
    // control_run calls handlers only with at least one word, so begin() + 1 is valid.
    std::vector<std::string> args(w.w.begin() + 1, w.w.end());
    // The order matters: pick_axis accepts only two or three arguments, so args.back() exists and
    // is the value when number runs.
    return pick_axis(st, args, command, out.dev, out.axis, out.channel, error) &&
           number(args.back(), INT32_MIN, INT32_MAX, out.value, value_name, error);
}

// The start of their reply: the device, and the channel but for a Q4.
json axis_reply(const sim_state &st, const axis_value &a)
{
    // Gives the channel as the user numbers it, not the internal axis, so the reply can be used in
    // the next command.
    json r{{"address", st.s.b.state[a.dev].address}, {"family", family_name(family_of(st, a.dev))}};
    if (a.channel >= 0) r["channel"] = a.channel;
    return r;
}

// Replies the position read back from the bus after the move, not the number that was typed.
control_outcome cmd_move(sim_state &st, const words &w, int64_t now)
{
    axis_value a;
    std::string error;
    if (!read_axis_value(st, w, "move", "position", a, &error)) return failure(error);
    bus_move(st.s.b, a.dev, a.axis, a.value, now);
    json r = axis_reply(st, a);
    r["position"] = axis_read(st.s.b.state[a.dev].pos[a.axis], now);
    return success(r, true);
}

// The value may be any 32-bit number, negative ones included. The reply adds the position at the
// moment the speed was set.
control_outcome cmd_speed(sim_state &st, const words &w, int64_t now)
{
    axis_value a;
    std::string error;
    if (!read_axis_value(st, w, "speed", "speed", a, &error)) return failure(error);
    bus_set_speed(st.s.b, a.dev, a.axis, a.value, now);
    json r = axis_reply(st, a);
    r["speed"] = a.value;
    r["position"] = axis_read(st.s.b.state[a.dev].pos[a.axis], now);
    return success(r, true);
}

control_outcome cmd_input(sim_state &st, const words &w, int64_t)
{
    if (w.w.size() != 3) return failure("usage: input ADDRESS VALUE (or: input ADDRESS output, for loopback)");
    int dev;
    std::string error;
    if (!device_at(st, w.w[1], dev, &error)) return failure(error);
    family f = family_of(st, dev);
    // Refused before the value is looked at, so a wrong device is reported even when the value is
    // wrong too.
    if (f != FAMILY_P6 && f != FAMILY_LX9)
        return failure(std::string(family_article(f)) + " at address " + w.w[1] +
                       " has no input (P6 and LX9 devices have)");
    json r{{"address", st.s.b.state[dev].address}, {"family", family_name(f)}};
    // Tested before the number is parsed, as this word switches the input to loopback.
    if (same(w.w[2], "output")) {
        bus_set_input(st.s.b, dev, true, 0);
        r["input"] = "output";
        return success(r, true);
    }
    int32_t value;
    // The same upper limits as for the output commands: 255 for a P6, 65535 for an LX9.
    if (!number(w.w[2], 0, f == FAMILY_P6 ? 255 : 65535, value, "input", &error)) return failure(error);
    bus_set_input(st.s.b, dev, false, value);
    r["input"] = value;
    return success(r, true);
}

// A device plugged in without model=, serial= or version= is one like the
// default bus's of its family (the P6: model 600, version 0x0200), with that
// serial, or the next one above it that no device of the family on the bus
// has, so that two devices are never one to a tool that tells them by serial.
void take_family_defaults(const bus &b, device_setup &d, const std::vector<std::string> &words)
{
    // Looks for "key=" from word 3 on, after add, FAMILY and ADDRESS. The check for '=' keeps a
    // longer key that merely starts the same from matching, and the comparison minds the case.
    auto given = [&](const char *key) {
        for (size_t i = 3; i < words.size(); i++)
            if (words[i].compare(0, strlen(key), key) == 0 && words[i][strlen(key)] == '=') return true;
        return false;
    };
    const bus_setup &defaults = default_bus_setup();
    // The first default device of the family serves as the model.
    const device_setup *like = nullptr;
    for (int i = 0; i < defaults.count && !like; i++)
        if (defaults.dev[i].fam == d.fam) like = &defaults.dev[i];
    // Without a default device of this family, d keeps what the parser gave it.
    if (!like) return;
    if (!given("model")) d.model = like->model;
    if (!given("version")) d.version = like->version;
    // A serial the user typed is kept, even if another device has it.
    if (given("serial")) return;
    d.serial = like->serial;
    // Starts over after each step up, because the next number may be taken as well. If the default
    // were 100 and the family had 100 and 101 on the bus, d.serial would go to 101, then 102, and
    // the third pass would find it free.
    for (bool taken = true; taken;) {
        taken = false;
        for (int i = 0; i < b.setup.count; i++)
            if (b.setup.dev[i].fam == d.fam && b.setup.dev[i].serial == d.serial) taken = true;
        if (taken) d.serial++;
    }
}

control_outcome cmd_add(sim_state &st, const words &w, int64_t now)
{
    if (w.w.size() < 3) return failure("usage: add FAMILY ADDRESS [key=value...]");
    // Puts the arguments into key=value form, so that the parser handles family, address and
    // further keys in the same way.
    std::string text = "family=" + w.w[1] + " address=" + w.w[2];
    if (w.rest.size() > 3) text += " " + w.rest[3];
    device_setup d;
    char error[400];
    if (!parse_device_words(text, d, error, sizeof error)) return failure(error);
    const bus &b = st.s.b;
    // After parsing, because it needs the family, and before bus_add, so that the new device is
    // not compared with itself.
    take_family_defaults(b, d, w.w);
    // An address is refused if a device has it now or had it in the setup. For a device set up at
    // 5 and since moved to 9, both 5 and 9 are refused: the next InitializeKOB would otherwise put
    // two devices at 5.
    for (int i = 0; i < b.setup.count; i++) {
        if (b.state[i].address == d.address)
            return failure("address " + std::to_string(d.address) + " is in use by " +
                           family_article(b.setup.dev[i].fam));
        if (b.setup.dev[i].address == d.address)
            return failure("address " + std::to_string(d.address) + " belongs to " +
                           family_article(b.setup.dev[i].fam) + " now at address " +
                           std::to_string(b.state[i].address) + ": InitializeKOB takes it back there");
    }
    // Must be tested before bus_add, since the device arrays hold BUS_MAX_DEVICES.
    if (b.setup.count == BUS_MAX_DEVICES)
        return failure("the bus is full (" + std::to_string(BUS_MAX_DEVICES) + " devices)");
    bus_add(st.s.b, d, now);
    // The new device is the last one, at index count - 1.
    return success(device_json(st.s.b, st.s.b.setup.count - 1, now), true);
}

control_outcome cmd_remove(sim_state &st, const words &w, int64_t now)
{
    if (w.w.size() != 2) return failure("usage: remove ADDRESS");
    int dev;
    std::string error;
    if (!device_at(st, w.w[1], dev, &error)) return failure(error);
    // Taken before the removal, after which dev no longer stands for this device.
    json gone = device_json(st.s.b, dev, now);
    bus_remove(st.s.b, dev);
    return success(json{{"removed", gone}}, true);
}

// The rules in list order, which is also the order serve_request applies them in.
json rule_list(const sim_state &st)
{
    json list = json::array();
    for (const fault_rule &r : st.rules) list.push_back(fault_text(r));
    return list;
}

// list and clear are dealt with first; the rest of the function adds one rule. Nothing is stored
// until words, list size and rule text have passed their checks.
control_outcome cmd_fault(sim_state &st, const words &w, int64_t)
{
    const char *usage = "usage: fault delay CODE:MS | fault no-answer CODE | fault fail CODE:RESULT[:MESSAGE] | "
                        "fault list | fault clear [CODE]";
    if (w.w.size() < 2) return failure(usage);
    const std::string &what = w.w[1];
    if (same(what, "list")) {
        if (w.w.size() != 2) return failure("usage: fault list");
        return success(rule_list(st));
    }
    if (same(what, "clear")) {
        if (w.w.size() > 3) return failure("usage: fault clear [CODE]");
        size_t before = st.rules.size();
        if (w.w.size() == 3) {
            int32_t code;
            std::string error;
            if (!parse_command_code(w.w[2], code, &error)) return failure(error);
            // Drops all rules of the code, whatever their kind. A bad code has returned by now, so
            // the list is still complete in that case.
            std::vector<fault_rule> kept;
            for (const fault_rule &r : st.rules)
                if (r.code != code) kept.push_back(r);
            st.rules.swap(kept);
        } else {
            st.rules.clear();
        }
        size_t cleared = before - st.rules.size();
        // Clearing where no rule matched is a success, but not a change.
        return success(json{{"cleared", cleared}, {"rules", rule_list(st)}}, cleared > 0);
    }
    fault_kind kind;
    const char *label;
    if (same(what, "delay")) {
        kind = FAULT_DELAY;
        label = "fault delay";
    } else if (same(what, "no-answer")) {
        kind = FAULT_NO_ANSWER;
        label = "fault no-answer";
    } else if (same(what, "fail")) {
        kind = FAULT_FAIL;
        label = "fault fail";
    } else {
        return failure("unknown fault '" + what + "'" + kob::did_you_mean(what, kob::control_sub_words("fault")) +
                       ": " + usage);
    }
    // A fail rule's message may hold blanks: the rule is the rest of the line.
    if (w.w.size() < 3 || (kind != FAULT_FAIL && w.w.size() != 3))
        return failure(std::string("usage: ") + label +
                       (kind == FAULT_DELAY ? " CODE:MS" : kind == FAULT_NO_ANSWER ? " CODE" : " CODE:RESULT[:MESSAGE]"));
    // Checked before the rule is parsed, so a full list is reported first.
    if (st.rules.size() >= FAULT_RULES_MAX)
        return failure("at most " + std::to_string(FAULT_RULES_MAX) + " fault rules: fault clear first");
    fault_rule rule;
    std::string error;
    // For "fault fail 28:3007:gone to sleep", w[2] would end at "gone"; rest[2] has the whole
    // message.
    if (!parse_fault(kind, kind == FAULT_FAIL ? w.rest[2] : w.w[2], label, rule, &error)) return failure(error);
    // Added at the end, and rules for the same code are not replaced. serve_request takes the last
    // delay but the first fail, so a second fail rule for a code has no effect until the first is
    // cleared.
    st.rules.push_back(rule);
    return success(json{{"rule", fault_text(rule)}, {"rules", rule_list(st)}}, true);
}

control_outcome cmd_state(sim_state &st, const words &w, int64_t now)
{
    if (w.w.size() != 1) return failure("usage: state");
    return success(control_state(st, now));
}

control_outcome cmd_help(sim_state &, const words &w, int64_t)
{
    if (w.w.size() != 1) return failure("usage: help");
    return success(control_commands());
}

// One row per command name of the shared table (support's control_commands.h),
// which holds their usage lines and what they do.
const control_row control_rows[] = {
    {"bus", cmd_bus},     {"save", cmd_save},     {"move", cmd_move},   {"speed", cmd_speed},
    {"input", cmd_input}, {"add", cmd_add},       {"remove", cmd_remove}, {"fault", cmd_fault},
    {"state", cmd_state}, {"help", cmd_help},
};

// Appends text in double quotes and keeps it on one line: quote and backslash get a backslash, and
// control characters become hex, so a tab is written as \x09. UTF-8 bytes pass unchanged.
void add_quoted(std::string &t, const std::string &text)
{
    t += '"';
    // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and fall
    // into the ch < 32 branch.
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            t += '\\';
            t += (char)ch;
        } else if (ch < 32) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", ch);
            t += hex;
        } else {
            t += (char)ch;
        }
    }
    t += '"';
}

}  // namespace

// Built on the first call and kept, so the returned reference stays valid.
const std::vector<std::string> &control_commands()
{
    // A name's usage lines joined by " | ", then what it does.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> l;
        for (const std::string &name : kob::control_command_names()) {
            std::string usage, summary;
            // A command may have several rows, one for each usage. All usages are joined, while
            // the summary is the first one that is not empty.
            for (size_t i = 0; i < kob::control_command_count; i++) {
                const kob::control_command &c = kob::control_command_rows[i];
                if (name != c.name) continue;
                usage += (usage.empty() ? "" : " | ") + std::string(c.usage);
                if (summary.empty()) summary = c.summary;
            }
            l.push_back(usage + " -- " + summary);
        }
        return l;
    }();
    return list;
}

// A snapshot at one time: now_ns goes to each device, so positions on different devices can be
// compared.
json control_state(const sim_state &st, int64_t now_ns)
{
    const server &s = st.s;
    const bus &b = s.b;
    json devices = json::array();
    for (int i = 0; i < b.setup.count; i++) devices.push_back(device_json(b, i, now_ns));
    json clients = json::array();
    for (int i = 0; i < s.nclients; i++) {
        char id[16];
        // The cast shows a negative id as its 32-bit pattern: -1 becomes 0xffffffff. Ten
        // characters and the NUL fit in id.
        snprintf(id, sizeof id, "0x%08x", (unsigned)s.clients[i].id);
        clients.push_back(json{{"id", id}, {"caption", s.clients[i].caption}});
    }
    // port and analog go by the flag, because CloseKOB leaves the old port in the state; baud,
    // q4_asleep and strobes are given as they are.
    return json{{"initialised", b.initialised},
                {"port", b.initialised ? json(b.port) : json(nullptr)},
                {"analog", b.initialised && b.analog},
                {"baud", b.baud},
                {"q4_asleep", b.q4_asleep},
                {"strobes", b.strobes},
                {"devices", devices},
                {"clients", clients},
                {"faults", rule_list(st)}};
}

// Checks the text before anything quotes it in an error, then the length, then looks for the
// command. Each way out is an outcome, so the caller has something to reply in any case.
control_outcome control_run(sim_state &st, const std::string &line, int64_t now_ns)
{
    if (!control_text_valid(line)) return control_refusal("the request is not text (UTF-8 without control characters)");
    if (line.size() > CONTROL_LINE_MAX)
        return control_refusal("the request is longer than " + std::to_string(CONTROL_LINE_MAX) + " bytes");
    words w = split(line);
    if (w.w.empty()) return failure("empty request: send a command (help lists them)");
    for (const control_row &c : control_rows)
        if (same(w.w[0], c.name)) return c.run(st, w, now_ns);
    return failure("unknown command '" + w.w[0] + "'" + kob::did_you_mean(w.w[0], kob::control_command_names()) +
                   " (help lists the commands)");
}

void control_finish_save(control_outcome &o)
{
    // Outcomes without a file pass through unchanged, so this may be called after any command.
    if (!o.ok || o.save_path.empty()) return;
    // Replaces a file that is already there. "wb" keeps the C library from translating line ends.
    FILE *f = fopen(o.save_path.c_str(), "wb");
    bool written = f && fwrite(o.save_text.data(), 1, o.save_text.size(), f) == o.save_text.size();
    int err = errno;
    // Buffered data may reach the disk only here, so a failing fclose counts as a failed write.
    if (f && fclose(f) != 0) written = false;
    if (!written) {
        // The success that cmd_save prepared is taken back, its result included.
        o.ok = false;
        o.error = "cannot write " + o.save_path + ": " + strerror(f ? err : errno);
        o.result = json();
    }
}

// One reply is one line: dump without indentation adds no line breaks, and JSON escapes those
// inside strings, such as the ones in a bus text.
std::string control_reply_line(const control_outcome &o)
{
    json j = o.ok ? json{{"ok", true}, {"result", o.result}} : json{{"ok", false}, {"error", o.error}};
    // Client captions may hold any bytes: never let them break the reply.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

control_outcome control_refusal(const std::string &error) { return failure(error); }

std::string control_trace_line(int64_t elapsed_ns, const std::string &line, const control_outcome &o)
{
    char stamp[40];
    // Seconds and microseconds, with the remaining nanoseconds cut off: 1234567890 gives
    // "1.234567".
    snprintf(stamp, sizeof stamp, "%lld.%06lld control ", (long long)(elapsed_ns / 1000000000),
             (long long)(elapsed_ns % 1000000000 / 1000));
    std::string t = stamp;
    add_quoted(t, line);
    if (o.ok) {
        t += " ok";
    } else {
        t += " error=";
        add_quoted(t, o.error);
    }
    return t + "\n";
}

// Refuses control characters except tab, then anything that is not UTF-8. An empty text has
// nothing to refuse in the loop.
bool control_text_valid(const std::string &text)
{
    for (char ch : text) {
        // Without the cast, bytes from 0x80 up could be negative and be refused as control
        // characters before the UTF-8 check.
        unsigned char c = (unsigned char)ch;
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return kob::valid_utf8(text);
}

// Takes a piece of any size, cut anywhere; next hands out the lines. After a refused long line,
// bytes are thrown away up to its newline.
void control_line_reader::feed(const char *data, size_t n)
{
    if (dropping_) {
        const char *nl = (const char *)memchr(data, '\n', n);
        if (!nl) return;
        dropping_ = false;
        // Keeps what follows the newline: from "xyz\nstate\n", ten bytes, the last six go into the
        // buffer.
        n -= (size_t)(nl + 1 - data);
        data = nl + 1;
    }
    buffer_.append(data, n);
}

// Gives one line for each call, so call it until it returns NONE: one piece may have brought
// several lines. A refused line is used up too, and the next call goes on after it.
control_line_reader::status control_line_reader::next(std::string &line)
{
    size_t nl = buffer_.find('\n');
    if (nl == std::string::npos) {
        // Longer than a request can be (a "\r" may still come before the
        // newline): refused now, the rest dropped up to the newline.
        if (buffer_.size() > CONTROL_LINE_MAX + 1) {
            buffer_.clear();
            // feed now skips the remainder, so one long line is reported once and not again for
            // each further piece.
            dropping_ = true;
            return TOO_LONG;
        }
        return NONE;
    }
    line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    // Accepts lines ending in "\r\n"; taken off before the length check, so it does not count
    // towards the limit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > CONTROL_LINE_MAX) return TOO_LONG;
    if (!control_text_valid(line)) return NOT_TEXT;
    return LINE;
}

}  // namespace kobsim
