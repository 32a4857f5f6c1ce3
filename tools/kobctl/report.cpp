// kobctl's results as text and JSON (report.h).
#include "report.h"

#include <stdio.h>

#include <map>

#include "control_reply.h"
#include "utf8.h"

namespace kobctl {

namespace {

// With bytes set, items print as hexadecimal with at least two digits, otherwise as signed
// decimal: 16 reads 0x10 or 16. An empty list reads "(none)" so that the value is never blank.
std::string hex_list(const std::vector<int32_t> &v, bool bytes)
{
    std::string r;
    char buf[16];
    for (size_t i = 0; i < v.size(); ++i) {
        if (bytes)
            snprintf(buf, sizeof buf, "%s0x%02x", i ? " " : "", (unsigned)v[i]);
        else
            snprintf(buf, sizeof buf, "%s%d", i ? " " : "", (int)v[i]);
        r += buf;
    }
    return r.empty() ? "(none)" : r;
}

// Continuation lines of a multi-line value start under its first line.
std::string indent_lines(std::string text, size_t column)
{
    // Trailing line ends are dropped first, as each remaining newline is followed by column blanks
    // and would leave a line of blanks at the end.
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

std::string status_suffix(int32_t status)
{
    // status_symbol can return null for a code without a name; such a code, like KOB_OK, gets no
    // suffix. The suffix brings its own two leading blanks, so callers append it directly.
    const char *name = status_symbol(status);
    return name && status != KOB_OK ? std::string("  (") + name + ")" : "";
}

std::string c_form(const kob::outcome &r)
{
    // row.args holds one letter per parameter and ends at a zero byte; params is read with the
    // same index. Values are used up only by 'v', so for "vco" with value 1 and channel 2 the text
    // reads name(1, 2, &third) = status, where third is the third parameter's name.
    const kob::export_row &row = *r.c.row;
    std::vector<std::string> params = param_names(row);
    std::string s = std::string(row.name) + "(";
    int v = 0;
    for (size_t i = 0; row.args[i]; i++) {
        s += i ? ", " : "";
        switch (row.args[i]) {
        case 'v': s += std::to_string(r.c.values[v++]); break;
        case 'c': s += std::to_string(r.c.channel); break;
        case 'o': s += "&" + params[i]; break;
        default: s += params[i]; break;
        }
    }
    return s + ") = " + std::to_string(r.status);
}

// The out-parameters of a call that returned 0, by name.
struct shown_value {
    std::string name;
    std::string text;
};

std::vector<shown_value> outputs(const kob::outcome &r)
{
    const kob::export_row &row = *r.c.row;
    std::vector<std::string> params = param_names(row);
    std::vector<shown_value> v;
    // o counts only the 'o' letters, so r.out must hold its numbers in the order those letters
    // have in row.args. Letters for inputs add nothing to the result.
    int o = 0;
    for (size_t i = 0; row.args[i]; i++) {
        switch (row.args[i]) {
        case 'o': v.push_back({params[i], std::to_string(r.out[o++])}); break;
        // Only a row of kind KIND_RAW_BYTES shows its reply in hexadecimal; other replies are
        // printed as decimal numbers.
        case 'R': v.push_back({params[i], hex_list(r.reply, row.kind == kob::KIND_RAW_BYTES)}); break;
        case 'T': v.push_back({params[i], r.text}); break;
        }
    }
    return v;
}

// A value as the text views show it: the number, "err STATUS", or "?" for
// a value not read.
std::string cell_text(const kob::value_cell &c)
{
    if (!c.read)
        return "?";
    return c.status == KOB_OK ? std::to_string(c.value) : "err " + std::to_string(c.status);
}

// null for a value that failed or was not read.
json cell_value(const kob::value_cell &c)
{
    return c.read && c.status == KOB_OK ? json(c.value) : json(nullptr);
}

// Lists the failed device query first and then each value that was read and failed. A value that
// was not read is no error and is passed over. The result is an empty array when nothing failed,
// which device_json uses to leave its key out.
json errors_json(const kob::device_report &d)
{
    json errors = json::array();
    if (d.info_status != KOB_OK)
        errors.push_back({{"call", "GetAllDeviceInfo"},
                          {"status", d.info_status},
                          {"message", as_utf8(d.info_message)}});
    for (const kob::value_cell &c : d.values) {
        if (!c.read || c.status == KOB_OK)
            continue;
        json e = {{"value", c.name}};
        // A negative channel marks a value of the whole device, so no channel key is written for
        // it.
        if (c.channel >= 0)
            e["channel"] = c.channel;
        e["call"] = c.export_name;
        e["status"] = c.status;
        e["message"] = as_utf8(c.message);
        errors.push_back(e);
    }
    return errors;
}

json values_json(const kob::device_report &d, json &out)
{
    json values = json::object();
    // The map puts channels in ascending number, whatever order the cells come in.
    std::map<int, json> channels;
    for (const kob::value_cell &c : d.values) {
        if (c.channel < 0) {
            values[c.name] = cell_value(c);
        } else {
            json &ch = channels[c.channel];
            // operator[] has just created a null entry if this is the channel's first cell, so the
            // channel number is set once and later cells only add their names. Cells a and b of
            // channel 1 end up as one object with channel, a and b.
            if (ch.is_null())
                ch = {{"channel", c.channel}};
            ch[c.name] = cell_value(c);
        }
    }
    out["values"] = values;
    // A device without channel values gets no channels key at all, while values is present even
    // when empty.
    if (!channels.empty()) {
        json list = json::array();
        for (auto &kv : channels)
            list.push_back(kv.second);
        out["channels"] = list;
    }
    return out;
}

// A device whose query failed is reduced to address, info_status and errors, because its info
// fields are not usable as results. With full unset, as in the watch view, the model, serial,
// version, positions and baud rate are left out.
json device_json(const kob::device_report &d, bool full)
{
    json j = {{"address", d.address}};
    if (d.info_status != KOB_OK) {
        j["info_status"] = d.info_status;
    } else {
        const kob::device_info &i = d.info;
        const char *family = kob::family_name(i.family);
        // Both branches are wrapped in json because the two sides of ?: need a common type. An
        // unknown family becomes null.
        j["family"] = family ? json(family) : json(nullptr);
        if (full) {
            j["family_id"] = i.family;
            j["model"] = i.model;
            j["serial"] = i.serial;
            j["version"] = kob::version_text(i.version);
            j["version_word"] = i.version;
            j["positions"] = i.positions;
            j["baud_rate"] = i.baud_rate;
        }
        j["status_bits"] = i.status_bits;
        j["status_flags"] = kob::status_flags(i.status_bits);
        values_json(d, j);
    }
    json errors = errors_json(d);
    if (!errors.empty())
        j["errors"] = errors;
    return j;
}

// null stands both for a question that was not asked and for one that failed. The answer field of
// a failed question holds the status code, so it must not be shown as an answer.
json question_json(const kob::question &q)
{
    if (!q.asked || q.failed)
        return nullptr;
    return q.answer;
}

std::string error_line(const std::string &what, int32_t status, const std::string &message)
{
    return what + ": " + std::to_string(status) + status_suffix(status) + " " + kob::one_line(message);
}

// Questions come before devices, and each entry takes one indented line. Without any failure the
// result is "" and the heading is left out too, so callers can append it without a test.
std::string bus_errors_text(const kob::scan_result &b)
{
    std::string r;
    for (const kob::question *q : {&b.comm_port, &b.analog, &b.count})
        if (q->failed)
            r += "  " + error_line(q->export_name, q->answer, q->message) + "\n";
    for (const kob::device_report &d : b.devices)
        for (const std::string &e : device_errors(d))
            r += "  " + e + "\n";
    return r.empty() ? r : "errors:\n" + r;
}

std::string init_text(const kob::scan_result &b)
{
    return "InitializeKOB(" + std::to_string(b.init_values[0]) + ", " + std::to_string(b.init_values[1]) + ")";
}

// Joins whichever facts are known, for example "initialised now with InitializeKOB(0, 0); COM3,
// digital, 38400 baud". Each part checks whether r is still empty before it writes a separator, so
// any leading part may be missing.
std::string bus_line(const kob::scan_result &b)
{
    std::string r;
    if (b.init_called)
        r += "initialised now with " + init_text(b);
    // A port answer of 0 is left out, where the analog question below treats 0 as a real answer,
    // "digital".
    if (b.comm_port.asked && !b.comm_port.failed && b.comm_port.answer)
        r += std::string(r.empty() ? "" : "; ") + "COM" + std::to_string(b.comm_port.answer);
    if (b.analog.asked && !b.analog.failed)
        r += std::string(r.empty() ? "" : ", ") + (b.analog.answer ? "analog" : "digital");
    // The first device with complete information supplies the baud rate for the whole line.
    for (const kob::device_report &d : b.devices)
        if (d.info_status == KOB_OK && d.info.has_all) {
            r += (r.empty() ? "" : ", ") + std::to_string(d.info.baud_rate) + " baud";
            break;
        }
    return r;
}

// Failures that ended a view before it could count the devices: the
// questions before GetNumberOfDevices and the initialisation. Empty when
// there were none.
std::string early_failure_text(const kob::scan_result &b)
{
    auto failure = [](const std::string &call, int32_t status, const std::string &message) {
        // 16 is the length of "    error text: ", so further lines of the message start under its
        // first one.
        return call + " = " + std::to_string(status) + status_suffix(status) + "\n    error text: " +
               indent_lines(message, 16) + "\n";
    };
    if (b.initialized.failed)
        return failure("IsInitialized()", b.initialized.answer, b.initialized.message);
    if (b.init_called && b.init_status != KOB_OK)
        return failure(init_text(b), b.init_status, b.init_message);
    // The count is not checked here because scan_text reports a failed count itself.
    for (const kob::question *q : {&b.comm_port, &b.analog})
        if (q->failed)
            return failure(std::string(q->export_name) + "()", q->answer, q->message);
    return "";
}

std::string failure_text(const std::string &call, int32_t status, const std::string &message)
{
    // The colon is written only when there is a message after it.
    std::string text = kob::one_line(message);
    return call + " returned " + std::to_string(status) + status_suffix(status) + (text.empty() ? "" : ": " + text);
}

// The first call of a device that failed, "" when none did.
std::string device_failure(const kob::device_report &d)
{
    // Only the first failure is wanted, in the order query and then values. The address goes in
    // front of the call, as in "address 3: GetAllDeviceInfo returned ...".
    std::string at = "address " + std::to_string(d.address) + ": ";
    if (d.info_status != KOB_OK)
        return failure_text(at + "GetAllDeviceInfo", d.info_status, d.info_message);
    for (const kob::value_cell &c : d.values)
        if (c.read && c.status != KOB_OK)
            return failure_text(at + c.export_name, c.status, c.message);
    return "";
}

// The first call of a view that failed, "" when none did.
std::string bus_failure(const kob::scan_result &b)
{
    // The checks follow the order initialisation, questions, devices, so an early failure hides
    // later ones. bus_json uses the text to set ok and exit, which means that one failed value on
    // one device is enough to make the whole view fail.
    if (b.initialized.failed)
        return failure_text("IsInitialized", b.initialized.answer, b.initialized.message);
    if (b.init_called && b.init_status != KOB_OK)
        return failure_text(init_text(b), b.init_status, b.init_message);
    for (const kob::question *q : {&b.comm_port, &b.analog, &b.count})
        if (q->failed)
            return failure_text(q->export_name, q->answer, q->message);
    for (const kob::device_report &d : b.devices) {
        std::string f = device_failure(d);
        if (!f.empty())
            return f;
    }
    return "";
}

// command, ok, exit and, for a view with a failed call, error and
// error_text (the first failure; every one is in the errors lists).
json result_head(const char *command, const std::string &failure)
{
    // ok, exit and the error keys all depend on whether failure is empty, so they cannot
    // contradict each other. A caller reports success by passing "".
    json j = {{"command", command}, {"ok", failure.empty()}, {"exit", failure.empty() ? EXIT_OK : EXIT_CALL_FAILED}};
    if (!failure.empty()) {
        j["error"] = "call_failed";
        j["error_text"] = as_utf8(failure);
    }
    return j;
}

json bus_json(const char *command, const kob::scan_result &b)
{
    json j = result_head(command, bus_failure(b));
    // null means that the state before is unknown, because the question was not asked or failed.
    j["initialized_before"] =
        !b.initialized.asked || b.initialized.failed ? json(nullptr) : json(b.initialized.answer != 0);
    // True only if this view made the initialising call and it succeeded. It is false as well for
    // a bus that had been initialised earlier, so initialized_before has to be read with it.
    j["initialized_now"] = b.init_called && b.init_status == KOB_OK;
    if (b.init_called) {
        json init = {{"value1", b.init_values[0]}, {"value2", b.init_values[1]}, {"status", b.init_status}};
        if (b.init_status != KOB_OK)
            init["message"] = as_utf8(b.init_message);
        j["init"] = init;
    }
    return j;
}

} // namespace

// ---- Texts and JSON ----------------------------------------------------------

std::string as_utf8(const std::string &s)
{
    // Valid UTF-8 passes unchanged. Otherwise the whole text is taken as Latin-1, so one bad byte
    // also turns any valid multi-byte sequence beside it into separate characters.
    if (kob::valid_utf8(s))
        return s;
    std::string r;
    for (unsigned char c : s) {
        if (c < 0x80) {
            r += (char)c;
        } else {
            // A code point from 0x80 to 0xff takes two bytes, the upper two bits in the first and
            // the lower six in the second: 0xe9 becomes 0xc3 0xa9.
            r += (char)(0xc0 | (c >> 6));
            r += (char)(0x80 | (c & 0x3f));
        }
    }
    return r;
}

std::string dump(const json &j)
{
    // An indent of -1 keeps the output on one line, and false leaves characters outside ASCII
    // unescaped. With replace, invalid UTF-8 becomes U+FFFD; the library's default would throw
    // here.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- One call ------------------------------------------------------------------

int exit_code_of(const kob::outcome &r)
{
    // Failure is decided by kob::failed and not by a status other than KOB_OK, because a question
    // returns its answer as the status.
    return kob::failed(r) ? EXIT_CALL_FAILED : EXIT_OK;
}

// A call is shown in one of three ways: a failure with its error text, a question with its answer,
// or anything else with its out-parameters. The early returns keep the out-parameters of a failed
// call from being shown.
std::string call_text(const kob::outcome &r)
{
    std::string s = c_form(r) + status_suffix(r.status) + "\n";
    if (kob::failed(r)) {
        std::string head = "    error text: ";
        return s + head + indent_lines(r.error_text, head.size()) + "\n";
    }
    if (is_question(*r.c.row)) {
        s += "    answer = " + std::to_string(r.status) + "\n";
        // The server's text is shown only for an answer other than KOB_OK, and is cut down by
        // message_of, while the failure branch above prints error_text in full.
        if (r.status != KOB_OK) {
            std::string head = "    server text: ";
            s += head + indent_lines(message_of(r.error_text), head.size()) + "\n";
        }
        return s;
    }
    for (const shown_value &v : outputs(r)) {
        std::string head = "    " + v.name + " = ";
        s += head + indent_lines(v.text, head.size()) + "\n";
    }
    return s;
}

std::string call_line(const kob::outcome &r)
{
    // Takes the same three cases as call_text but must stay on one line, so every message and
    // value passes through kob::one_line.
    std::string s = c_form(r) + status_suffix(r.status);
    if (kob::failed(r))
        return s + "  error: " + kob::one_line(message_of(r.error_text));
    if (is_question(*r.c.row)) {
        s += "  answer=" + std::to_string(r.status);
        if (r.status != KOB_OK)
            s += " (" + kob::one_line(message_of(r.error_text)) + ")";
        return s;
    }
    for (const shown_value &v : outputs(r))
        s += "  " + v.name + "=" + kob::one_line(v.text);
    return s;
}

json call_json(const kob::outcome &r)
{
    const kob::export_row &row = *r.c.row;
    std::vector<std::string> params = param_names(row);
    bool failed = kob::failed(r);
    json args = json::object(), out = json::object();
    // Separate counters for inputs and outputs, each moved on only by its own letter: "vovo" takes
    // values 0 and 1 and outputs 0 and 1. A letter without a case adds no key.
    int v = 0, o = 0;
    for (size_t i = 0; row.args[i]; i++) {
        const std::string &name = params[i];
        switch (row.args[i]) {
        case 'v': args[name] = r.c.values[v++]; break;
        case 'c': args[name] = r.c.channel; break;
        case 'C': args[name] = r.c.command; break;
        case 'o': out[name] = r.out[o++]; break;
        case 'R': out[name] = r.reply; break;
        case 'T': out[name] = as_utf8(r.text); break;
        }
    }
    json j = {{"command", row.name}, {"args", args}, {"status", r.status}};
    const char *sym = status_symbol(r.status);
    j["status_name"] = sym ? json(sym) : json(nullptr);
    // Unlike the text forms, args, status, ok and exit are there for every outcome. Only the keys
    // after them depend on the case.
    j["ok"] = !failed;
    j["exit"] = exit_code_of(r);
    if (failed) {
        j["error"] = "call_failed";
        j["error_text"] = as_utf8(r.error_text);
        j["message"] = as_utf8(message_of(r.error_text));
    } else if (is_question(row)) {
        j["answer"] = r.status;
        if (r.status != KOB_OK)
            j["answer_text"] = as_utf8(message_of(r.error_text));
    } else if (!out.empty()) {
        j["out"] = out;
    }
    return j;
}

json error_json(const std::string &command, const char *error, const std::string &text, int exit)
{
    // An empty command, as when none was recognised, is written as null so that the key is still
    // present.
    return {{"command", command.empty() ? json(nullptr) : json(command)},
            {"ok", false},
            {"exit", exit},
            {"error", error},
            {"error_text", as_utf8(text)}};
}

// ---- The simulator's control channel -----------------------------------------------

int exit_code_of(const sim_result &r)
{
    if (r.outcome == SIM_BUSY)
        return EXIT_SIM_BUSY;
    // Whatever is neither busy nor a reply ends up here, so an unanswered request shares its exit
    // code with a missing simulator. sim_json keeps the two apart in its error key.
    if (r.outcome != SIM_REPLY)
        return EXIT_NO_SIMULATOR;
    return r.ok ? EXIT_OK : EXIT_CALL_FAILED;
}

std::string sim_text(const sim_result &r)
{
    return kob::control_result_text(r.result);
}

namespace {

std::string sim_message(const sim_result &r)
{
    switch (r.outcome) {
    case SIM_NO_SIMULATOR:
        return r.error + "; start one first (any kobctl command that calls the library does)";
    case SIM_BUSY:
        return r.error;
    case SIM_NO_ANSWER:
        return "no reply from the simulator: " + r.error;
    // A reply has no wording of its own; it leaves the switch and returns the error text
    // unchanged.
    case SIM_REPLY:
        break;
    }
    return r.error;
}

} // namespace

std::string sim_error(const sim_result &r)
{
    return "sim: " + sim_message(r);
}

json sim_json(const sim_result &r)
{
    int exit = exit_code_of(r);
    // ok and exit both come from exit_code_of, so the JSON agrees with the code that function
    // gives. result is added only on success, error and error_text only otherwise.
    json j = {{"command", "sim"}, {"request", as_utf8(r.request)}, {"ok", exit == EXIT_OK}, {"exit", exit}};
    if (exit == EXIT_OK) {
        j["result"] = r.result;
        return j;
    }
    // The last choice is left for a reply whose ok is false, since a successful reply has already
    // returned.
    j["error"] = r.outcome == SIM_NO_SIMULATOR ? "no_simulator"
                 : r.outcome == SIM_BUSY       ? "sim_busy"
                 : r.outcome == SIM_NO_ANSWER  ? "sim_no_answer"
                                               : "sim_refused";
    j["error_text"] = as_utf8(sim_message(r));
    return j;
}

// ---- Devices ---------------------------------------------------------------------

std::string values_text(const std::vector<kob::value_cell> &values)
{
    // Channel values are grouped by name in the order their names first come.
    std::vector<std::string> order;
    // Holds pointers into values, which is not changed while they are in use. The map sorts by
    // key, so order is kept beside it to remember which name came first.
    std::map<std::string, std::vector<const kob::value_cell *>> groups;
    for (const kob::value_cell &c : values) {
        // The \x01 prefix keeps a device value apart from a channel value of the same name. It
        // stays in the key: the printed name is taken from the cell.
        std::string key = c.channel < 0 ? "\x01" + c.name : c.name;
        if (!groups.count(key))
            order.push_back(key);
        groups[key].push_back(&c);
    }
    std::string r;
    for (const std::string &key : order) {
        const std::vector<const kob::value_cell *> &cells = groups[key];
        // Channels that all failed alike, or were all left unread, show it once.
        bool alike = cells.size() > 1;
        // Only cells without a good reading are folded. Two channels that both give "err 5" show
        // it once, but two channels that both read 0 still show "0,0", so the number of channels
        // stays visible.
        for (const kob::value_cell *c : cells)
            alike = alike && (!c->read || c->status != KOB_OK) && cell_text(*c) == cell_text(*cells[0]);
        std::string shown;
        if (alike) {
            shown = cell_text(*cells[0]);
        } else {
            for (const kob::value_cell *c : cells)
                shown += (shown.empty() ? "" : ",") + cell_text(*c);
        }
        r += (r.empty() ? "" : " ") + cells[0]->name + "=" + shown;
    }
    return r.empty() ? "-" : r;
}

std::vector<std::string> device_errors(const kob::device_report &d)
{
    std::vector<std::string> r;
    std::string at = "address " + std::to_string(d.address) + ", ";
    if (d.info_status != KOB_OK)
        r.push_back(error_line(at + "GetAllDeviceInfo", d.info_status, d.info_message));
    // Skips unread cells as errors_json does, and names value, channel and call, as in "address 3,
    // speed of channel 1 (GetSpeed): ...".
    for (const kob::value_cell &c : d.values)
        if (c.read && c.status != KOB_OK)
            r.push_back(error_line(at + c.name + (c.channel >= 0 ? " of channel " + std::to_string(c.channel) : "") +
                                       " (" + c.export_name + ")",
                                   c.status, c.message));
    return r;
}

std::string scan_text(const kob::scan_result &b)
{
    // A failure before the count replaces the whole view, as there is no device list worth
    // showing.
    std::string early = early_failure_text(b);
    if (!early.empty())
        return early;
    std::string r;
    if (b.count.failed) {
        // Only the status is given here. The message follows at the end, because bus_errors_text
        // covers the count as well.
        r += "GetNumberOfDevices() = " + std::to_string(b.count.answer) + status_suffix(b.count.answer) + "\n";
    } else {
        int32_t n = b.count.answer;
        r += std::to_string(n) + (n == 1 ? " device" : " devices") + " on the bus";
        std::string facts = bus_line(b);
        r += (facts.empty() ? "" : " (" + facts + ")") + "\n";
        // 0 means the scan ran to its end. A stop is reported in place of the "only" line, since
        // it already explains why fewer devices are listed than were counted.
        if (b.stopped_at)
            r += "(the scan stopped at address " + std::to_string(b.stopped_at) + ", whose exchange failed)\n";
        else if ((int32_t)b.devices.size() < n)
            r += "(only " + std::to_string(b.devices.size()) + " of them answer at an address from 1 to 254)\n";
    }
    if (!b.devices.empty()) {
        char line[160];
        snprintf(line, sizeof line, "%7s  %-6s  %6s  %7s  %-7s  %-14s  %s\n", "ADDRESS", "FAMILY", "MODEL",
                 "SERIAL", "VERSION", "STATUS", "VALUES");
        r += line;
        for (const kob::device_report &d : b.devices) {
            // Without device information there are no columns to fill, so the row carries the
            // status instead and the loop goes on to the next device.
            if (d.info_status != KOB_OK) {
                snprintf(line, sizeof line, "%7d  %-6s  (GetAllDeviceInfo returned %d)\n", (int)d.address, "?",
                         (int)d.info_status);
                r += line;
                continue;
            }
            const kob::device_info &i = d.info;
            const char *family = kob::family_name(i.family);
            std::string family_shown = family ? family : "id " + std::to_string(i.family);
            // The widths match the heading above and are minimums, so a longer text pushes the
            // rest of its row to the right. The values are appended outside the buffer because
            // their length depends on the device.
            snprintf(line, sizeof line, "%7d  %-6s  %6d  %7d  %-7s  %-14s  ", (int)d.address, family_shown.c_str(),
                     (int)i.model, (int)i.serial, kob::version_text(i.version).c_str(),
                     kob::status_text(i.status_bits).c_str());
            r += line + values_text(d.values) + "\n";
        }
    }
    return r + bus_errors_text(b);
}

json scan_json(const kob::scan_result &b)
{
    json j = bus_json("scan", b);
    j["comm_port"] = question_json(b.comm_port);
    j["analog"] = !b.analog.asked || b.analog.failed ? json(nullptr) : json(b.analog.answer != 0);
    j["device_count"] = question_json(b.count);
    json devices = json::array();
    for (const kob::device_report &d : b.devices)
        devices.push_back(device_json(d, true));
    j["devices"] = devices;
    if (b.stopped_at)
        j["stopped_at"] = b.stopped_at;
    // These are the failed questions only; the errors of a device are inside its own object, put
    // there by device_json.
    json errors = json::array();
    for (const kob::question *q : {&b.comm_port, &b.analog, &b.count})
        if (q->failed)
            errors.push_back({{"call", q->export_name}, {"status", q->answer}, {"message", as_utf8(q->message)}});
    if (!errors.empty())
        j["errors"] = errors;
    return j;
}

std::string info_text(const kob::scan_result &b)
{
    std::string early = early_failure_text(b);
    // With no early failure and no device this returns "", so the caller gets no text at all.
    // Below this line devices[0] exists.
    if (!early.empty() || b.devices.empty())
        return early;
    const kob::device_report &d = b.devices[0];
    std::string r;
    // A failed initialisation has already returned through early_failure_text, so this one
    // succeeded.
    if (b.init_called)
        r += "(the bus was not initialised: " + init_text(b) + " = 0)\n";
    if (d.info_status != KOB_OK) {
        r += "GetAllDeviceInfo(" + std::to_string(d.address) + ", ...) = " + std::to_string(d.info_status) +
             status_suffix(d.info_status) + "\n    error text: " + indent_lines(d.info_message, 16) + "\n";
        return r;
    }
    const kob::device_info &i = d.info;
    char line[200];
    // Each field is formatted into the shared line buffer and appended to r, with the name padded
    // to 12 characters so that the values line up.
    auto field = [&](const char *name, const std::string &value) {
        snprintf(line, sizeof line, "    %-12s%s\n", name, value.c_str());
        r += line;
    };
    r += kob::family_with_article(i.family) + " at address " + std::to_string(d.address) + "\n";
    field("family", (kob::family_name(i.family) ? std::string(kob::family_name(i.family)) : std::string("unknown")) +
                        " (id " + std::to_string(i.family) + ")");
    field("model", std::to_string(i.model));
    field("serial", std::to_string(i.serial));
    snprintf(line, sizeof line, " (0x%04x)", (unsigned)i.version);
    // The sum is a new string, made before field runs, so field may overwrite line although part
    // of its value came from there.
    field("version", kob::version_text(i.version) + line);
    field("address", std::to_string(i.address));
    field("positions", std::to_string(i.positions));
    field("baud rate", std::to_string(i.baud_rate));
    snprintf(line, sizeof line, " (bits 0x%x)", (unsigned)i.status_bits);
    field("status", kob::status_text(i.status_bits) + line);
    // Channel values are held back while device values print at once, so the channels follow as a
    // block in ascending order, one line each. The cells are copied because values_text takes a
    // list of cells.
    std::map<int, std::vector<kob::value_cell>> channels;
    for (const kob::value_cell &c : d.values) {
        if (c.channel >= 0) {
            channels[c.channel].push_back(c);
            continue;
        }
        // An unread cell shows just "?"; its status is not looked at, as no call stands behind it.
        field(c.name.c_str(), cell_text(c) + (c.read ? status_suffix(c.status) : std::string()));
    }
    for (auto &kv : channels)
        field(("channel " + std::to_string(kv.first)).c_str(), values_text(kv.second));
    return r + bus_errors_text(b);
}

json info_json(const kob::scan_result &b)
{
    json j = bus_json("info", b);
    // The device key is missing when there is none, and the head from bus_json then tells why if a
    // call failed.
    if (!b.devices.empty())
        j["device"] = device_json(b.devices[0], true);
    return j;
}

// ---- Watching ----------------------------------------------------------------------

std::string iso_time(const local_time &t)
{
    char buf[48];
    // The sign is printed apart from the magnitude: -210 minutes gives '-', 210 / 60 = 3 and 210 %
    // 60 = 30, so "-03:30". Dividing the negative value would put a minus sign into both numbers.
    int off = t.utc_offset_minutes < 0 ? -t.utc_offset_minutes : t.utc_offset_minutes;
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", t.year, t.month, t.day, t.hour,
             t.minute, t.second, t.millisecond, t.utc_offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
    return buf;
}

std::string clock_time(const local_time &t)
{
    return kob::clock_text(t.hour, t.minute, t.second, t.millisecond);
}

namespace {

std::string watch_status(const kob::device_report &d)
{
    // The info fields count only when the query succeeded, so a failure puts its status in the
    // column instead.
    if (d.info_status != KOB_OK)
        return "err " + std::to_string(d.info_status);
    return kob::status_text(d.info.status_bits);
}

std::string watch_family(const kob::device_report &d)
{
    const char *f = kob::family_name(d.info.family);
    return f ? f : "?";
}

} // namespace

std::string watch_table(const watch_reading &w)
{
    std::string r = clock_time(w.time) + "  reading " + std::to_string(w.number);
    // A count of 0 means no fixed end: the total is left out and the Ctrl-C hint appears instead.
    r += w.count ? " of " + std::to_string(w.count) : std::string();
    r += ", every " + std::to_string(w.interval_ms) + " ms" + (w.count ? "" : " (Ctrl-C stops)") + "\n";
    char line[160];
    snprintf(line, sizeof line, "%7s  %-6s  %-14s  %s\n", "ADDRESS", "FAMILY", "STATUS", "VALUES");
    r += line;
    for (const kob::device_report &d : w.devices) {
        snprintf(line, sizeof line, "%7d  %-6s  %-14s  ", (int)d.address, watch_family(d).c_str(),
                 watch_status(d).c_str());
        r += line + values_text(d.values) + "\n";
    }
    // Errors are gathered after the table so that its rows stay together; without any, the heading
    // is left out.
    std::string errors;
    for (const kob::device_report &d : w.devices)
        for (const std::string &e : device_errors(d))
            errors += "  " + e + "\n";
    return errors.empty() ? r : r + "errors:\n" + errors;
}

std::string watch_lines(const watch_reading &w)
{
    // The time is formatted once, so all lines of one reading carry the same stamp and can be
    // grouped by it. Failures show only as "err" and a status, without their message.
    std::string r, time = iso_time(w.time);
    for (const kob::device_report &d : w.devices)
        r += time + " " + std::to_string(d.address) + " " + watch_family(d) + " " + watch_status(d) + " " +
             values_text(d.values) + "\n";
    return r;
}

json watch_json(const watch_reading &w)
{
    std::string failure;
    json devices = json::array();
    for (const kob::device_report &d : w.devices) {
        // Keeps the first failure for the head, but the loop still adds every device, so one
        // failing device does not hide the readings of the others.
        if (failure.empty())
            failure = device_failure(d);
        devices.push_back(device_json(d, false));
    }
    json j = result_head("watch", failure);
    j["time"] = iso_time(w.time);
    j["reading"] = w.number;
    j["devices"] = devices;
    return j;
}

std::string iso_utc(const local_time &t)
{
    char buf[40];
    // Appends Z without converting anything, so t must already be in UTC; watch_csv_line passes
    // w.utc and not w.time.
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour, t.minute,
             t.second, t.millisecond);
    return buf;
}

// Fixes the columns from the first reading, one for each value cell whether it was read or not.
// The title joins address, name and channel: address 3, speed, channel 1 gives "3.speed1".
std::vector<csv_column> watch_csv_columns(const watch_reading &first)
{
    std::vector<csv_column> columns;
    for (const kob::device_report &d : first.devices)
        for (const kob::value_cell &c : d.values) {
            std::string title = std::to_string(d.address) + "." + c.name;
            if (c.channel >= 0)
                title += std::to_string(c.channel);
            columns.push_back({d.address, c.name, c.channel, title});
        }
    return columns;
}

std::string watch_csv_header(const std::vector<csv_column> &columns)
{
    // These two names stand for the fields that watch_csv_line writes ahead of the columns, so
    // both must change together.
    std::string r = "time_utc,epoch_ms";
    for (const csv_column &c : columns)
        r += "," + c.title;
    return r + "\n";
}

std::string watch_csv_line(const watch_reading &w, const std::vector<csv_column> &columns)
{
    std::string r = iso_utc(w.utc) + "," + std::to_string(w.epoch_ms);
    for (const csv_column &col : columns) {
        // Stays empty if the device or value is absent from this reading, was not read or failed.
        // The comma is written regardless, so every line has as many fields as the header.
        std::string cell;
        for (const kob::device_report &d : w.devices) {
            if (d.address != col.address)
                continue;
            for (const kob::value_cell &c : d.values)
                if (c.name == col.name && c.channel == col.channel && c.read && c.status == KOB_OK)
                    cell = std::to_string(c.value);
        }
        r += "," + cell;
    }
    return r + "\n";
}

} // namespace kobctl
