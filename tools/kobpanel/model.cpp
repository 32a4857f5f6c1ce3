// The panel's model (model.h).
#include "model.h"

#include <stdio.h>

#include <sstream>

#include "number.h"

namespace kobpanel {

namespace {

std::vector<std::string> words(const char *text)
{
    std::vector<std::string> r;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        r.push_back(w);
    return r;
}

// The names of a row's out-parameters, in order.
std::vector<std::string> out_names(const kob::export_row &row)
{
    std::vector<std::string> params = words(row.params);
    std::vector<std::string> r;
    for (size_t i = 0; row.args[i] && i < params.size(); i++)
        if (row.args[i] == 'o')
            r.push_back(params[i]);
    return r;
}

std::string hex_bytes(const std::vector<int32_t> &elements, size_t from, size_t count)
{
    std::string s;
    char buf[16];
    for (size_t i = from; i < from + count && i < elements.size(); i++) {
        int32_t e = elements[i];
        if (e >= 0 && e <= 0xff)
            snprintf(buf, sizeof buf, "%02x", (unsigned)e);
        else
            snprintf(buf, sizeof buf, "%x", (unsigned)e);
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    return s;
}

bool is_hex_digit(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

int hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return ch - 'A' + 10;
}


} // namespace

bool parse_int32(const std::string &text, int32_t lo, int32_t hi, int32_t *value, const std::string &what,
                 std::string *error)
{
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
        t.pop_back();
    size_t start = t.find_first_not_of(" \t");
    t = start == std::string::npos ? std::string() : t.substr(start);
    int32_t v = 0;
    switch (kobsupport::parse_integer(t, lo, hi, v)) {
    case kobsupport::number_error::none:
        *value = v;
        return true;
    case kobsupport::number_error::not_a_number:
        *error = t.empty() ? what + ": enter a number" : what + ": '" + t + "' is not a number (decimal, or hex with 0x)";
        return false;
    case kobsupport::number_error::out_of_range:
        *error = what + ": " + t + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
        return false;
    }
    return false;
}

call make_call(const char *export_name, int32_t value0, int32_t value1, int32_t channel)
{
    call c;
    c.row = kob::export_named(export_name);
    c.values[0] = value0;
    c.values[1] = value1;
    c.channel = channel;
    return c;
}

std::string clock_text(int hour, int minute, int second, int millisecond)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", hour, minute, second, millisecond);
    return buf;
}

std::string one_line(const std::string &text)
{
    std::string r;
    bool pending_break = false;
    for (char ch : text) {
        if (ch == '\r' || ch == '\n') {
            while (!r.empty() && r.back() == ' ')
                r.pop_back();
            pending_break = !r.empty();
            continue;
        }
        if (pending_break) {
            if (ch == ' ')
                continue;
            r += ' ';
            pending_break = false;
        }
        r += ch;
    }
    while (!r.empty() && r.back() == ' ')
        r.pop_back();
    return r;
}

bool timed_out(int32_t status)
{
    return status == KOB_WAIT_TIMEOUT || status == KOB_ERR_LOCK_TIMEOUT || status == KOB_ERR_INIT_NO_ACK;
}

bool failed(const outcome &o)
{
    if (o.c.row && is_question(*o.c.row))
        return exchange_failed(o.status);
    return o.status != KOB_OK;
}

std::string call_text(const call &c)
{
    const kob::export_row &row = *c.row;
    std::string s = std::string(row.name) + "(";
    bool first = true;
    int v = 0;
    for (const char *p = row.args; *p; p++) {
        std::string arg;
        switch (*p) {
        case 'v': arg = std::to_string(c.values[v++ & 1]); break;
        case 'c': arg = std::to_string(c.channel); break;
        case 'C': arg = "[" + hex_bytes(c.command, 0, c.command.size()) + "]"; break;
        default: continue;   // out-parameters, the reply and text buffers
        }
        s += (first ? "" : ", ") + arg;
        first = false;
    }
    return s + ")";
}

std::string status_text(int32_t status)
{
    const char *name = kob::status_words(status);
    std::string s = std::to_string(status);
    return name ? s + " (" + name + ")" : s;
}

std::string result_text(const outcome &o)
{
    const kob::export_row &row = *o.c.row;
    if (failed(o))
        return one_line(o.message);
    if (is_question(row)) {
        std::string s = "answer " + std::to_string(o.status);
        std::string m = one_line(o.message);
        return m.empty() ? s : s + " (" + m + ")";
    }
    if (row.kind == kob::KIND_RAW_BYTES || row.kind == kob::KIND_RAW_ELEMENTS)
        return o.reply.empty() ? "no reply bytes" : "reply " + hex_bytes(o.reply, 0, o.reply.size());
    if (row.code == 7 || row.code == 16) {
        kob::device_info d = row.code == 16 ? kob::decode_all_device_info(o.out) : kob::decode_device_info(o.out);
        const char *family = kob::family_name(d.family);
        std::string s = family ? family : "family " + std::to_string(d.family);
        s += ", model " + std::to_string(d.model) + ", serial " + std::to_string(d.serial) + ", version " +
             kob::version_text(d.version);
        if (d.has_all)
            s += ", address " + std::to_string(d.address) + ", " + std::to_string(d.positions) + " positions, " +
                 std::to_string(d.baud_rate) + " baud, status " + kob::status_text(d.status_bits);
        return s;
    }
    std::string s;
    std::vector<std::string> names = out_names(row);
    for (size_t i = 0; i < names.size() && i < 8; i++)
        s += (s.empty() ? "" : " ") + names[i] + "=" + std::to_string(o.out[i]);
    return s;
}

std::string status_line(const outcome &o)
{
    std::string s = call_text(o.c) + " = " + status_text(o.status);
    std::string r = result_text(o);
    if (failed(o))
        return r.empty() ? s : s + ": " + r;
    return r.empty() ? s : s + "   " + r;
}

// ---- Scanning -----------------------------------------------------------

scan_result scan_bus(bus &b, int32_t port, int32_t analog)
{
    scan_result r;
    auto ask = [&](const char *name, int32_t v0 = 0, int32_t v1 = 0) -> const outcome & {
        r.calls.push_back(b.perform(make_call(name, v0, v1)));
        return r.calls.back();
    };
    auto fail = [&](const outcome &o) {
        r.summary = "scan stopped: " + status_line(o);
        return r;
    };

    const outcome &initialized = ask("IsInitialized");
    if (initialized.status != 0 && initialized.status != 1)
        return fail(initialized);
    if (initialized.status == 0) {
        r.initialized_now = true;
        const outcome &init = ask("InitializeKOB", port, analog);
        if (init.status != KOB_OK)
            return fail(init);
    }
    const outcome &comm = ask("GetCommPort");
    if (exchange_failed(comm.status))
        return fail(comm);
    r.comm_port = comm.status;
    const outcome &an = ask("IsAnalog");
    if (exchange_failed(an.status))
        return fail(an);
    r.analog = an.status == 1;
    const outcome &count = ask("GetNumberOfDevices");
    if (exchange_failed(count.status))
        return fail(count);
    r.count = count.status;

    int32_t address = kob::ADDRESS_FIRST;
    for (; address <= kob::ADDRESS_LAST && (int32_t)r.devices.size() < r.count; ++address) {
        const outcome &info = ask("GetAllDeviceInfo", address);
        if (info.status == kob::RESULT_NO_DEVICE)
            continue;
        if (info.status != KOB_OK) {
            r.summary = std::to_string(r.devices.size()) + " of " + std::to_string(r.count) +
                        " devices read; scan stopped: " + status_line(info);
            return r;
        }
        r.devices.push_back(kob::decode_all_device_info(info.out));
    }

    int32_t baud = r.devices.empty() ? 0 : r.devices.front().baud_rate;
    std::string where = "COM" + std::to_string(r.comm_port) + ", " + (r.analog ? "analog" : "digital");
    if (baud)
        where += ", " + std::to_string(baud) + " baud";
    size_t n = r.devices.size();
    r.summary = (n == 0 ? std::string("No device") : std::to_string(n) + (n == 1 ? " device" : " devices")) +
                " on the bus (" + where + ")";
    if ((int32_t)n < r.count)
        r.summary += "; GetNumberOfDevices says " + std::to_string(r.count) + ", the others answer at no address";
    if (r.initialized_now)
        r.summary += "; initialised now";
    r.ok = (int32_t)n == r.count;
    return r;
}

const std::vector<std::string> &device_columns()
{
    static const std::vector<std::string> columns = {"Address", "Family", "Model", "Serial", "Version", "Positions",
                                                     "Status"};
    return columns;
}

std::vector<std::string> device_cells(const kob::device_info &d)
{
    const char *family = kob::family_name(d.family);
    return {std::to_string(d.address),
            family ? family : "? (" + std::to_string(d.family) + ")",
            std::to_string(d.model),
            std::to_string(d.serial),
            kob::version_text(d.version),
            std::to_string(d.positions),
            kob::status_text(d.status_bits)};
}

// ---- Values -------------------------------------------------------------

reading_result read_values(bus &b, int32_t address, int32_t family, which_values which, bool with_info)
{
    reading_result r;
    r.address = address;
    r.family = family;
    if (with_info) {
        r.with_info = true;
        r.calls.push_back(b.perform(make_call("GetAllDeviceInfo", address)));
        const outcome &info = r.calls.back();
        r.info_status = info.status;
        if (info.status != KOB_OK) {
            r.stopped = true;
            return r;
        }
        r.info = kob::decode_all_device_info(info.out);
        r.family = family = r.info.family;
    }
    for (const kob::device_reading &reading : kob::family_readings(family)) {
        if (which == LIVE_VALUES && !reading.live)
            continue;
        std::vector<value_cell> cells;
        for (int i = 0; i < reading.value_count; i++) {
            value_cell v;
            v.name = reading.values[i].name;
            v.channel = reading.values[i].channel;
            v.export_name = reading.export_name;
            v.live = reading.live;
            cells.push_back(v);
        }
        if (r.stopped) {
            for (value_cell &v : cells)
                r.values.push_back(v);
            continue;
        }
        r.calls.push_back(b.perform(make_call(reading.export_name, address, 0, reading.channel < 0 ? 0 : reading.channel)));
        const outcome &o = r.calls.back();
        for (int i = 0; i < reading.value_count; i++) {
            value_cell &v = cells[i];
            v.read = true;
            v.status = o.status;
            v.value = o.status == KOB_OK ? o.out[i] : 0;
            v.message = o.message;
            r.values.push_back(v);
        }
        if (timed_out(o.status))
            r.stopped = true;
    }
    return r;
}

value_table make_value_table(int32_t family, const std::vector<value_cell> &values)
{
    value_table t;
    bool channels = family == kob::FAMILY_NQ7;
    if (channels)
        t.columns = {"Value", "ch 0", "ch 1", "ch 2", "ch 3"};
    else
        t.columns = {"Value", "Reading"};
    auto cell_text = [](const value_cell &v) {
        if (!v.read)
            return std::string("…");
        if (v.status != KOB_OK)
            return "err " + std::to_string(v.status);
        std::string s = std::to_string(v.value);
        if (v.name == "input") {
            char buf[16];
            snprintf(buf, sizeof buf, " (0x%02x)", (unsigned)v.value);
            s += buf;
        }
        return s;
    };
    std::vector<std::string> names;
    for (const value_cell &v : values) {
        bool seen = false;
        for (const std::string &n : names)
            seen = seen || n == v.name;
        if (!seen)
            names.push_back(v.name);
    }
    // Live values first: what moves is what one looks at.
    std::vector<std::string> ordered;
    for (int pass = 0; pass < 2; pass++)
        for (const std::string &n : names)
            for (const value_cell &v : values)
                if (v.name == n) {
                    if (v.live == (pass == 0))
                        ordered.push_back(n);
                    break;
                }
    for (const std::string &n : ordered) {
        std::vector<std::string> row(t.columns.size());
        row[0] = n;
        for (const value_cell &v : values) {
            if (v.name != n)
                continue;
            size_t col = channels && v.channel >= 0 ? 1 + (size_t)v.channel : 1;
            if (col < row.size())
                row[col] = cell_text(v);
        }
        t.rows.push_back(row);
    }
    return t;
}

void merge_values(std::vector<value_cell> &shown, const std::vector<value_cell> &newer)
{
    for (const value_cell &n : newer) {
        bool found = false;
        for (value_cell &s : shown)
            if (s.name == n.name && s.channel == n.channel) {
                found = true;
                if (n.read)
                    s = n;
            }
        if (!found)
            shown.push_back(n);
    }
}

const value_cell *find_value(const std::vector<value_cell> &values, const std::string &name, int channel)
{
    for (const value_cell &v : values)
        if (v.name == name && v.channel == channel)
            return v.read && v.status == KOB_OK ? &v : nullptr;
    return nullptr;
}

// ---- Setting ------------------------------------------------------------

const std::vector<setter> &family_setters(int32_t family)
{
    static const std::vector<setter> none;
    static const std::vector<setter> q4 = {
        {"mode", "Q4SetMode", false, "mode"},
        {"resolution", "Q4SetResolution", false, "resolution"},
        {"position", "Q4SetPosition", false, "position"},
    };
    static const std::vector<setter> p6 = {
        {"output", "P6SetOutput", false, ""},
        {"motors", "P6SetMotors", false, ""},
        {"initial output", "P6SetInitialOutput", false, ""},
        {"initial motors", "P6SetInitialMotors", false, ""},
    };
    static const std::vector<setter> lx9 = {
        {"mode", "LX9SetMode", false, "mode"},
        {"resolution", "LX9SetResolution", false, "resolution"},
        {"position1", "LX9SetPosition1", false, "position1"},
        {"position2", "LX9SetPosition2", false, "position2"},
        {"output", "LX9SetOutput", false, ""},
    };
    static const std::vector<setter> nq7 = {
        {"mode", "NQ7SetMode", false, "mode"},
        {"volatile mode", "NQ7SetModeVolatile", false, ""},
        {"position", "NQ7SetPosition", true, "position"},
        {"resolution", "NQ7SetResolution", true, "resolution"},
        {"cmr", "NQ7SetCMR", true, "cmr"},
    };
    switch (family) {
    case kob::FAMILY_Q4: return q4;
    case kob::FAMILY_P6: return p6;
    case kob::FAMILY_LX9: return lx9;
    case kob::FAMILY_NQ7: return nq7;
    }
    return none;
}

const std::vector<action> &family_actions(int32_t family)
{
    static const std::vector<action> none;
    static const std::vector<action> q4 = {
        {"Origin", "Q4SetOrigin", true, -1},
        {"Stop clocks", "Q4StopClocks", true, -1},
        {"Restart clocks", "Q4RestartClocks", true, -1},
        {"Sleep (all Q4)", "Q4SetSleep", false, -1},
        {"Wake up (all Q4)", "Q4SetWakeup", false, -1},
        {"Strobe", "Q4SetStrobe", false, -1},
    };
    static const std::vector<action> lx9 = {
        {"Origin", "LX9SetOrigin", true, -1},
    };
    static const std::vector<action> nq7 = {
        {"Reset ch 0", "NQ7Reset", true, 0},
        {"Reset ch 1", "NQ7Reset", true, 1},
        {"Reset ch 2", "NQ7Reset", true, 2},
        {"Reset ch 3", "NQ7Reset", true, 3},
    };
    switch (family) {
    case kob::FAMILY_Q4: return q4;
    case kob::FAMILY_LX9: return lx9;
    case kob::FAMILY_NQ7: return nq7;
    }
    return none;
}

bool make_set_call(const setter &s, int32_t address, int channel, const std::string &text, call *c,
                   std::string *error)
{
    int32_t value = 0;
    std::string what = s.per_channel ? std::string(s.label) + " (ch " + std::to_string(channel) + ")" : s.label;
    if (!parse_int32(text, INT32_MIN, INT32_MAX, &value, what, error))
        return false;
    *c = make_call(s.export_name, address, value, s.per_channel ? channel : 0);
    return true;
}

call make_action_call(const action &a, int32_t address)
{
    return make_call(a.export_name, a.takes_device ? address : 0, 0, a.channel < 0 ? 0 : a.channel);
}

// ---- Raw ----------------------------------------------------------------

bool parse_hex_bytes(const std::string &text, std::vector<int32_t> *bytes, std::string *error)
{
    std::vector<int32_t> r;
    size_t i = 0;
    while (i < text.size()) {
        char ch = text[i];
        if (ch == ' ' || ch == '\t' || ch == ',' || ch == '\r' || ch == '\n') {
            i++;
            continue;
        }
        size_t start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == ',' || text[i] == '\r' ||
                                    text[i] == '\n'))
            i++;
        std::string token = text.substr(start, i - start);
        std::string digits = token;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits = digits.substr(2);
        bool hex = !digits.empty();
        for (char d : digits)
            hex = hex && is_hex_digit(d);
        if (!hex) {
            *error = "command bytes: '" + token + "' is not a hexadecimal byte (write e.g. 01 a0 ff)";
            return false;
        }
        if (digits.size() > 2 && digits.size() % 2 != 0) {
            *error = "command bytes: '" + token + "' has an odd number of digits (write bytes as pairs: 01 a0 ff)";
            return false;
        }
        if (digits.size() <= 2)
            r.push_back(digits.size() == 1 ? hex_value(digits[0]) : hex_value(digits[0]) * 16 + hex_value(digits[1]));
        else
            for (size_t k = 0; k < digits.size(); k += 2)
                r.push_back(hex_value(digits[k]) * 16 + hex_value(digits[k + 1]));
    }
    if (r.size() > KOB_RAW_REQUEST_MAX) {
        *error = "command bytes: " + std::to_string(r.size()) + " bytes, at most " +
                 std::to_string(KOB_RAW_REQUEST_MAX) + " can be sent";
        return false;
    }
    *bytes = r;
    return true;
}

bool parse_reply_size(const std::string &text, int32_t *size, std::string *error)
{
    return parse_int32(text, 0, KOB_RAW_REPLY_MAX, size, "reply size", error);
}

bool make_raw_call(bool long_elements, const std::string &bytes_text, const std::string &size_text, call *c,
                   std::string *error)
{
    std::vector<int32_t> bytes;
    int32_t size = 0;
    if (!parse_hex_bytes(bytes_text, &bytes, error) || !parse_reply_size(size_text, &size, error))
        return false;
    *c = make_call(long_elements ? "McommandLong" : "Mcommand", (int32_t)bytes.size(), size);
    c->command = bytes;
    return true;
}

std::string hex_dump(const std::vector<int32_t> &elements)
{
    std::string s;
    char buf[16];
    for (size_t i = 0; i < elements.size(); i += 16) {
        snprintf(buf, sizeof buf, "%02x: ", (unsigned)(i & 0xff));
        if (i)
            s += "\r\n";
        s += buf + hex_bytes(elements, i, 16);
    }
    return s;
}

// ---- Log ----------------------------------------------------------------

void call_log::add(const outcome &o, bool poll)
{
    log_entry e;
    e.when = o.when;
    e.call = call_text(o.c);
    e.status = o.status;
    e.status_text = status_text(o.status);
    e.result = result_text(o);
    e.duration_ms = o.duration_ms;
    e.poll = poll;
    entries_.push_back(e);
    total_++;
    while (entries_.size() > capacity_)
        entries_.pop_front();
}

void call_log::add_entry(const std::string &when, const std::string &call, const std::string &status_text,
                         const std::string &result)
{
    log_entry e;
    e.when = when;
    e.call = call;
    e.status_text = status_text;
    e.result = one_line(result);
    entries_.push_back(e);
    total_++;
    while (entries_.size() > capacity_)
        entries_.pop_front();
}

bool poll_log_filter::keep(const outcome &o, bool all_polls)
{
    std::string key = call_text(o.c);
    auto it = last_.find(key);
    bool changed = it == last_.end() ? o.status != KOB_OK : it->second != o.status;
    last_[key] = o.status;
    return all_polls || changed;
}

} // namespace kobpanel
