// The model kobctl and kobpanel share (bus_model.h).
#include "bus_model.h"

#include <stdio.h>
#include <string.h>

#include <sstream>
#include <utility>

namespace kob {

namespace {

// The names of a row's out-parameters, in order.
std::vector<std::string> out_names(const export_row &row)
{
    // params holds the names separated by blanks, one word for each letter of args.
    std::vector<std::string> params;
    std::istringstream in(row.params);
    for (std::string w; in >> w;)
        params.push_back(w);
    std::vector<std::string> r;
    // Letter i of args describes word i of params, so both are walked in step and the shorter one
    // ends the loop. With args "vo" and params "address position" the result is "position" alone.
    for (size_t i = 0; row.args[i] && i < params.size(); i++)
        if (row.args[i] == 'o')
            r.push_back(params[i]);
    return r;
}

bool is_named(const export_row &row, const char *name)
{
    return strcmp(row.name, name) == 0;
}

} // namespace

// ---- One call ---------------------------------------------------------------

call make_call(const char *export_name, int32_t value0, int32_t value1, int32_t channel)
{
    call c;
    // call_text and result_text dereference this row without a test, so a call meant for them
    // needs a name that is in the table.
    c.row = export_named(export_name);
    c.values[0] = value0;
    c.values[1] = value1;
    c.channel = channel;
    return c;
}

bool failed(const outcome &o)
{
    // A question's status is its answer, so 5 is no failure while an exchange status such as 258
    // is. A call without a row is judged like a plain one: whatever is not KOB_OK has failed.
    if (o.c.row && is_question(*o.c.row))
        return exchange_failed(o.status);
    return o.status != KOB_OK;
}

std::string message(const outcome &o)
{
    return message_of(o.error_text);
}

// ---- Texts ------------------------------------------------------------------

std::string hex_text(const std::vector<int32_t> &elements, size_t from, size_t count)
{
    std::string s;
    char buf[16];
    // Comparing i - from with count, rather than i with from + count, keeps the default count of
    // SIZE_MAX from overflowing; i starts at from, so the difference cannot go below zero.
    for (size_t i = from; i < elements.size() && i - from < count; i++) {
        int32_t e = elements[i];
        // 5 prints as "05" and 0x1234 as "1234". A negative element takes the second format and
        // shows its 32-bit pattern, -1 as "ffffffff".
        snprintf(buf, sizeof buf, e >= 0 && e <= 0xff ? "%02x" : "%x", (unsigned)e);
        s += (s.empty() ? "" : " ") + std::string(buf);
    }
    return s;
}

std::string one_line(const std::string &text)
{
    std::string r;
    size_t at = 0;
    while (at <= text.size()) {
        // Either character ends a line, so "\r\n" yields an extra empty line between the two,
        // which is dropped below: "a \r\n b" becomes "a; b".
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        size_t first = text.find_first_not_of(" \t", at);
        // On a blank line the search runs on to the line end itself or past it, so first < end is
        // what tells that this line has text. It also makes end at least 1, which end - 1 below
        // relies on.
        if (first != std::string::npos && first < end) {
            size_t last = text.find_last_not_of(" \t", end - 1);
            r += (r.empty() ? "" : "; ") + text.substr(first, last + 1 - first);
        }
        at = end + 1;
    }
    return r;
}

std::string clock_text(int hour, int minute, int second, int millisecond)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", hour, minute, second, millisecond);
    return buf;
}

std::string call_text(const call &c)
{
    const export_row &row = *c.row;
    std::string s = std::string(row.name) + "(";
    bool first = true;
    int v = 0;
    for (const char *p = row.args; *p; p++) {
        std::string arg;
        switch (*p) {
        // The mask keeps the index inside the two values: the first 'v' takes values[0], the
        // second values[1].
        case 'v': arg = std::to_string(c.values[v++ & 1]); break;
        case 'c': arg = std::to_string(c.channel); break;
        case 'C': arg = "[" + hex_text(c.command) + "]"; break;
        // This continues the for loop, not just the switch, so a skipped parameter leaves no stray
        // comma behind.
        default: continue;   // out-parameters, the reply and text buffers
        }
        s += (first ? "" : ", ") + arg;
        first = false;
    }
    return s + ")";
}

std::string status_code_text(int32_t status)
{
    const char *name = status_words(status);
    std::string s = std::to_string(status);
    return name ? s + " (" + name + ")" : s;
}

std::string result_text(const outcome &o)
{
    const export_row &row = *o.c.row;
    // Failures are handled first, so the code below can read status as an answer, and out and
    // reply as the results of a call that worked.
    if (failed(o))
        return one_line(message(o));
    if (is_question(row)) {
        std::string s = "answer " + std::to_string(o.status);
        // An answer other than 0 can come with an error text, which is then shown in brackets
        // after the number.
        std::string m = one_line(message(o));
        return m.empty() ? s : s + " (" + m + ")";
    }
    if (row.kind == KIND_RAW_BYTES || row.kind == KIND_RAW_ELEMENTS)
        return o.reply.empty() ? "no reply bytes" : "reply " + hex_text(o.reply);
    bool all = is_named(row, "GetAllDeviceInfo");
    if (all || is_named(row, "GetDeviceInfo")) {
        device_info d = all ? decode_all_device_info(o.out) : decode_device_info(o.out);
        const char *family = family_name(d.family);
        std::string s = family ? family : "family " + std::to_string(d.family);
        s += ", model " + std::to_string(d.model) + ", serial " + std::to_string(d.serial) + ", version " +
             version_text(d.version);
        // The address, positions, baud rate and status bits are shown only when the decoder marked
        // them as present.
        if (d.has_all)
            s += ", address " + std::to_string(d.address) + ", " + std::to_string(d.positions) + " positions, " +
                 std::to_string(d.baud_rate) + " baud, status " + status_text(d.status_bits);
        return s;
    }
    std::string s;
    std::vector<std::string> names = out_names(row);
    // The limit of 8 is the size of outcome::out. Names and out values share the index because
    // both follow the order of the 'o' letters.
    for (size_t i = 0; i < names.size() && i < 8; i++)
        s += (s.empty() ? "" : " ") + names[i] + "=" + std::to_string(o.out[i]);
    return s;
}

std::string status_line(const outcome &o)
{
    std::string s = call_text(o.c) + " = " + status_code_text(o.status);
    std::string r = result_text(o);
    if (r.empty())
        return s;
    return s + (failed(o) ? ": " : "   ") + r;
}

// ---- One device's reading ---------------------------------------------------

device_report read_device(bus &b, int32_t address, int32_t family, which_values which, bool with_info)
{
    device_report r;
    r.address = address;
    r.family = family;
    if (with_info) {
        r.with_info = true;
        r.calls.push_back(b.perform(make_call("GetAllDeviceInfo", address)));
        // This reference points into r.calls, which a later push_back may reallocate, so it is
        // used only before the next call is made.
        const outcome &info = r.calls.back();
        r.info_status = info.status;
        // Even an answer from the server ends the reading here, unlike one for a value: without
        // the reported family there is no telling which values to read, so r.values stays empty.
        if (info.status != KOB_OK) {
            r.info_message = message(info);
            r.stopped = true;
            return r;
        }
        r.info = decode_all_device_info(info.out);
        r.family = r.info.family;
    }
    if (which == NO_VALUES)
        return r;
    for (const device_reading &reading : family_readings(r.family)) {
        if (which == LIVE_VALUES && !reading.live)
            continue;
        // The cells are added before the call is made, so values after a stop still appear in the
        // list, with read false. first is the index of this reading's first cell.
        size_t first = r.values.size();
        for (int i = 0; i < reading.value_count; i++) {
            value_cell v;
            v.name = reading.values[i].name;
            v.channel = reading.values[i].channel;
            v.export_name = reading.export_name;
            v.live = reading.live;
            r.values.push_back(v);
        }
        // After a stop the loop goes on only to add the remaining cells, without calling the bus.
        if (r.stopped)
            continue;
        // A reading of the whole device has channel -1, and the call then passes 0.
        r.calls.push_back(b.perform(make_call(reading.export_name, address, 0, reading.channel < 0 ? 0 : reading.channel)));
        const outcome &o = r.calls.back();
        std::string text = o.status == KOB_OK ? std::string() : message(o);
        // One call fills value_count cells: with first 2 and value_count 2, out[0] goes to cell 2
        // and out[1] to cell 3. They share one status and message, so a failed call marks them
        // all.
        for (int i = 0; i < reading.value_count; i++) {
            value_cell &v = r.values[first + (size_t)i];
            v.read = true;
            v.status = o.status;
            v.value = o.status == KOB_OK ? o.out[i] : 0;
            v.message = text;
        }
        // No answer: the server is slow or gone, and each further value
        // would wait out its time-out again.
        if (exchange_failed(o.status))
            r.stopped = true;
    }
    return r;
}

bool device_failed(const device_report &d)
{
    // Without with_info this status keeps its initial 0, and the values alone decide.
    if (d.info_status != KOB_OK)
        return true;
    for (const value_cell &c : d.values)
        if (c.read && c.status != KOB_OK)
            return true;
    return false;
}

// ---- The bus as a whole -------------------------------------------------------

namespace {

// Makes the call, logs it in r.calls and fills q, which the callers pass as a member of the same
// r. Returning q lets them test .failed at once and chain questions with ||. The message is kept
// for every status but KOB_OK, including a real answer.
const question &ask(bus &b, scan_result &r, question &q, const char *export_name)
{
    r.calls.push_back(b.perform(make_call(export_name)));
    const outcome &o = r.calls.back();
    q.export_name = export_name;
    q.asked = true;
    q.answer = o.status;
    q.failed = exchange_failed(o.status);
    q.message = o.status != KOB_OK ? message(o) : std::string();
    return q;
}

} // namespace

scan_result start_bus(bus &b, int32_t value1, int32_t value2)
{
    scan_result r;
    r.init_values[0] = value1;
    r.init_values[1] = value2;
    // Any answer but 0 means there is nothing to initialize, so InitializeKOB is called only after
    // a plain 0.
    if (ask(b, r, r.initialized, "IsInitialized").failed || r.initialized.answer != 0)
        return r;
    r.init_called = true;
    r.calls.push_back(b.perform(make_call("InitializeKOB", value1, value2)));
    r.init_status = r.calls.back().status;
    if (r.init_status != KOB_OK)
        r.init_message = message(r.calls.back());
    return r;
}

bool bus_started(const scan_result &r)
{
    // A bus that was already initialized counts as started, since init_called is then false.
    return r.initialized.asked && !r.initialized.failed && !(r.init_called && r.init_status != KOB_OK);
}

void find_devices(bus &b, scan_result &r, which_values which)
{
    if (ask(b, r, r.count, "GetNumberOfDevices").failed)
        return;
    // Failed devices count too, but empty addresses do not: with a count of 2 and devices at 1 and
    // 4, addresses 1 to 4 are probed. A count of 0 probes nothing.
    for (int32_t a = ADDRESS_FIRST; a <= ADDRESS_LAST && (int32_t)r.devices.size() < r.count.answer; ++a) {
        device_report d = read_device(b, a, 0, which, true);
        // The calls are moved before the test for an empty address, so those probes are recorded
        // as well and r.calls stays in the order the calls were made.
        for (outcome &o : d.calls)
            r.calls.push_back(std::move(o));
        d.calls.clear();
        if (d.info_status == RESULT_NO_DEVICE)
            continue;
        // Only the status of GetAllDeviceInfo can end the scan here; a reading that stopped at a
        // later value does not.
        bool silent = exchange_failed(d.info_status);
        r.devices.push_back(std::move(d));
        if (silent) {
            r.stopped_at = a;
            return;
        }
    }
}

scan_result scan_bus(bus &b, int32_t value1, int32_t value2, which_values which)
{
    scan_result r = start_bus(b, value1, value2);
    // The order of the || terms is the order of the calls. Each question is asked only when
    // everything before it went well; the others keep asked false.
    if (!bus_started(r) || ask(b, r, r.comm_port, "GetCommPort").failed || ask(b, r, r.analog, "IsAnalog").failed)
        return r;
    find_devices(b, r, which);
    return r;
}

namespace {

bool stopped(const scan_result &r)
{
    // stopped_at can use 0 for "none" because probing starts at address 1.
    return r.initialized.failed || (r.init_called && r.init_status != KOB_OK) || r.comm_port.failed ||
           r.analog.failed || r.count.failed || r.stopped_at != 0;
}

} // namespace

const outcome *scan_stopped_by(const scan_result &r)
{
    // The scan makes no call after the one that stopped it.
    return stopped(r) && !r.calls.empty() ? &r.calls.back() : nullptr;
}

bool scan_failed(const scan_result &r)
{
    if (stopped(r))
        return true;
    // A value or device that failed without ending the scan shows up only in the reports, so these
    // are searched too.
    for (const device_report &d : r.devices)
        if (device_failed(d))
            return true;
    return false;
}

} // namespace kob
