// The panel's model (model.h).
#include "model.h"

#include <stdio.h>

#include "number.h"

namespace kobpanel {

namespace {

// Plain range tests, so a byte outside ASCII is simply no digit, whether char is signed or not.
bool is_hex_digit(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Only for characters is_hex_digit accepted: whatever is neither a decimal nor a lower-case digit
// is taken for A to F without a check. 'c' gives 99 - 97 + 10 = 12.
int hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return ch - 'A' + 10;
}

} // namespace

// Trims the text, then leaves syntax and range to parse_integer. *value is written only on success
// and *error only on failure, so a caller's earlier value survives bad input.
bool parse_int32(const std::string &text, int32_t lo, int32_t hi, int32_t *value, const std::string &what,
                 std::string *error)
{
    size_t first = text.find_first_not_of(" \t");
    // A text of blanks alone has no first character to cut from and becomes the empty string.
    // Otherwise, for " 12 ", first is 1 and the last non-blank is at 2, so the length is 2 + 1 - 1
    // = 2.
    std::string t = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") + 1 - first);
    int32_t v = 0;
    kobsupport::number_error e = kobsupport::parse_integer(t, lo, hi, v);
    if (e != kobsupport::number_error::none) {
        *error = what + ": " + kobsupport::describe(e, t, lo, hi);
        return false;
    }
    *value = v;
    return true;
}

std::string family_text(int32_t family)
{
    const char *name = kob::family_name(family);
    return name ? std::string(name) : "family " + std::to_string(family);
}

bool is_call_of(const outcome &o, const char *export_name)
{
    // Rows are compared by address, as both come from the one export table. The test for a row
    // comes first, so that a call without one cannot match a name that isn't in the table.
    return o.c.row && o.c.row == kob::export_named(export_name);
}

// ---- Scanning -----------------------------------------------------------

std::string scan_summary(const scan_result &r)
{
    std::vector<kob::device_info> read = devices_read(r);
    const kob::outcome *stop = kob::scan_stopped_by(r);
    // Without a stopped_at the scan ended before it got to a device, so there is no "N of M
    // devices read" to give.
    if (stop && !r.stopped_at)
        return "scan stopped: " + status_line(*stop);
    if (stop)
        return std::to_string(read.size()) + " of " + std::to_string(r.count.answer) +
               " devices read; scan stopped: " + status_line(*stop);

    // The first device read speaks for the whole bus. With none read the rate stays 0, and the
    // text leaves it out.
    int32_t baud = read.empty() ? 0 : read.front().baud_rate;
    std::string where = "COM" + std::to_string(r.comm_port.answer) + ", " + (r.analog.answer == 1 ? "analog" : "digital");
    if (baud)
        where += ", " + std::to_string(baud) + " baud";
    size_t n = read.size();
    std::string s = (n == 0 ? std::string("No device") : std::to_string(n) + (n == 1 ? " device" : " devices")) +
                    " on the bus (" + where + ")";
    std::string unread;
    // The complement of devices_read: the same status test negated, so each report counts either
    // in n or in this list.
    for (const device_report &d : r.devices)
        if (d.info_status != KOB_OK)
            unread += (unread.empty() ? "" : ", ") + std::to_string(d.address);
    // The difference is the number of addresses listed in unread. With 3 reports and 2 read it is
    // 1, which selects the singular.
    if (!unread.empty())
        s += "; " + std::string(r.devices.size() - n == 1 ? "the device at " : "the devices at ") + unread +
             " could not be read";
    // The count is what the library says, the reports are the devices found at an address. The
    // size is cast to signed so that both sides compare as int32_t.
    if ((int32_t)r.devices.size() < r.count.answer)
        s += "; GetNumberOfDevices says " + std::to_string(r.count.answer) + ", the others answer at no address";
    if (r.init_called)
        s += "; initialised now";
    return s;
}

std::vector<kob::device_info> devices_read(const scan_result &r)
{
    // Keeps the order of r.devices, which scan_summary also relies on when it takes the first
    // one's baud rate.
    std::vector<kob::device_info> read;
    for (const device_report &d : r.devices)
        if (d.info_status == KOB_OK)
            read.push_back(d.info);
    return read;
}

const std::vector<std::string> &device_columns()
{
    // Built once and alive until the program ends, so callers may keep the reference.
    static const std::vector<std::string> columns = {"Address", "Family", "Model", "Serial", "Version", "Positions",
                                                     "Status"};
    return columns;
}

std::vector<std::string> device_cells(const kob::device_info &d)
{
    // One cell per entry of device_columns, in the same order: a column added there needs its cell
    // here at the same place.
    return {std::to_string(d.address),
            family_text(d.family),
            std::to_string(d.model),
            std::to_string(d.serial),
            kob::version_text(d.version),
            std::to_string(d.positions),
            kob::status_text(d.status_bits)};
}

// ---- Values -------------------------------------------------------------

value_table make_value_table(int32_t family, const std::vector<shown_value> &values)
{
    value_table t;
    bool channels = family == kob::FAMILY_NQ7;
    if (channels)
        t.columns = {"Value", "ch 0", "ch 1", "ch 2", "ch 3"};
    else
        t.columns = {"Value", "Reading"};
    // The order of the tests matters: the status means something only for a cell that was read,
    // and the value only when that status is KOB_OK.
    auto cell_text = [](const shown_value &v) {
        if (!v.read)
            return std::string("…");
        if (v.status != KOB_OK)
            return "err " + std::to_string(v.status);
        std::string s = std::to_string(v.value);
        if (v.name == "input") {
            char buf[16];
            // At least two hex digits: 5 shows as "5 (0x05)". The longest text, with eight digits,
            // is 13 characters and its terminator, which fits the 16 bytes.
            snprintf(buf, sizeof buf, " (0x%02x)", (unsigned)v.value);
            s += buf;
        }
        return v.stale ? s + " (stale)" : s;
    };
    // Each name once, in the order of its first cell: the four channels of one value must share a
    // row.
    std::vector<std::string> names;
    for (const shown_value &v : values) {
        bool seen = false;
        for (const std::string &n : names)
            seen = seen || n == v.name;
        if (!seen)
            names.push_back(v.name);
    }
    // Live values first: what moves is what one looks at.
    std::vector<std::string> ordered;
    // Pass 0 takes the live names, pass 1 the others. Within each group the order of names is
    // kept.
    for (int pass = 0; pass < 2; pass++)
        for (const std::string &n : names)
            for (const shown_value &v : values)
                if (v.name == n) {
                    if (v.live == (pass == 0))
                        ordered.push_back(n);
                    // The first cell of a name decides for all its channels. Without the break a
                    // name with four channels would be added up to four times, and so get as many
                    // rows.
                    break;
                }
    for (const std::string &n : ordered) {
        // Sized to the columns at the start, so a channel that has no cell stays an empty text and
        // not stale.
        std::vector<std::string> row(t.columns.size());
        std::vector<bool> stale(t.columns.size());
        row[0] = n;
        for (const shown_value &v : values) {
            if (v.name != n)
                continue;
            // Column 0 holds the name, so channel 2 goes to column 3. A negative channel, meaning
            // the value belongs to the whole device, goes to column 1, as does everything in a
            // table without channels.
            size_t col = channels && v.channel >= 0 ? 1 + (size_t)v.channel : 1;
            // Drops a channel the table has no column for: channel 4 would need column 5, and the
            // row ends at 4.
            if (col < row.size()) {
                row[col] = cell_text(v);
                stale[col] = v.stale;
            }
        }
        t.rows.push_back(row);
        t.stale.push_back(stale);
    }
    return t;
}

// Wraps each cell as a shown_value, whose stale flag starts false, so that both overloads lay out
// the table in one place.
value_table make_value_table(int32_t family, const std::vector<value_cell> &values)
{
    std::vector<shown_value> fresh;
    for (const value_cell &v : values) {
        shown_value s;
        // Assigns only the value_cell part; stale belongs to the derived type and keeps its
        // default.
        static_cast<value_cell &>(s) = v;
        fresh.push_back(s);
    }
    return make_value_table(family, fresh);
}

// Cells are matched by name and channel together. Cells of shown that newer doesn't mention stay
// untouched, and new ones are appended, so the order on screen doesn't jump between passes.
void merge_values(std::vector<shown_value> &shown, const std::vector<value_cell> &newer)
{
    for (const value_cell &n : newer) {
        bool good = n.read && n.status == KOB_OK;
        // Looked up afresh for each newer cell, because emplace_back below may move the vector's
        // elements and leave an older pointer dangling.
        shown_value *s = nullptr;
        for (shown_value &x : shown)
            if (x.name == n.name && x.channel == n.channel)
                s = &x;
        if (!s) {
            // A first sighting is taken as it is, even failed or unread: there is no earlier value
            // to protect.
            shown.emplace_back();
            s = &shown.back();
            static_cast<value_cell &>(*s) = n;
            continue;
        }
        // True for a stale value too, so repeated failures keep the last good reading instead of
        // replacing it with the error.
        bool had_value = s->read && s->status == KOB_OK;
        // With 42 shown, a read that fails with 258 leaves 42 and marks it stale; a later good 43
        // replaces it and clears the mark. If the cell never had a value, the failure itself is
        // stored. A cell not read and without a value falls through both branches unchanged.
        if (good || (!had_value && n.read)) {
            static_cast<value_cell &>(*s) = n;
            s->stale = false;
        } else if (had_value) {
            s->stale = true;
        }
    }
}

void merge_pass(std::vector<shown_value> &shown, const device_report &pass)
{
    // The status counts only when the pass asked for the information; a pass without it goes
    // straight to merge_values.
    if (pass.with_info && pass.info_status != KOB_OK) {
        // Only good readings become stale. A cell showing an error or nothing yet has no old value
        // to mark, and one already stale stays so.
        for (shown_value &s : shown)
            s.stale = s.stale || (s.read && s.status == KOB_OK);
        return;
    }
    merge_values(shown, pass.values);
}

// The pointer leads into values, so it is valid only until that vector is changed or merged into.
const value_cell *find_value(const std::vector<shown_value> &values, const std::string &name, int channel)
{
    // The first cell with this name and channel settles the answer; an unusable one gives NULL
    // without looking further.
    for (const shown_value &v : values)
        if (v.name == name && v.channel == channel)
            return v.read && v.status == KOB_OK && !v.stale ? &v : nullptr;
    return nullptr;
}

// ---- Setting ------------------------------------------------------------

const std::vector<setter> &family_setters(int32_t family)
{
    // The tables are static because the function returns references to them. A family without a
    // table gets this empty one, so callers can loop over the result without a test.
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
    // The true entries are set per channel: make_set_call passes the channel on for them and sends
    // 0 for the others.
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
    // Also the answer for a P6, which has setters but no actions.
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
    // One export four times: the last field tells the buttons apart and becomes the call's channel
    // argument.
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
    // The name that opens an error message. It includes the channel, as in "position (ch 2)",
    // since the same label stands at four fields.
    std::string what = s.per_channel ? std::string(s.label) + " (ch " + std::to_string(channel) + ")" : s.label;
    if (!parse_int32(text, INT32_MIN, INT32_MAX, &value, what, error))
        return false;
    *c = make_call(s.export_name, address, value, s.per_channel ? channel : 0);
    return true;
}

// Turns the table's markers into plain arguments: a bus-wide action gets address 0, and channel -1
// becomes 0.
call make_action_call(const action &a, int32_t address)
{
    return make_call(a.export_name, a.takes_device ? address : 0, 0, a.channel < 0 ? 0 : a.channel);
}

// ---- Raw ----------------------------------------------------------------

bool parse_hex_bytes(const std::string &text, std::vector<int32_t> *bytes, std::string *error)
{
    // Collected here and handed over only at the end, so *bytes is unchanged when any token is
    // bad. Text with no tokens succeeds with no bytes.
    std::vector<int32_t> r;
    size_t i = 0;
    while (i < text.size()) {
        char ch = text[i];
        if (ch == ' ' || ch == '\t' || ch == ',' || ch == '\r' || ch == '\n') {
            i++;
            continue;
        }
        size_t start = i;
        // The same separators as the skip above. They must stay in step: a character known only
        // here would give an empty token and stop i from advancing.
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == ',' || text[i] == '\r' ||
                                    text[i] == '\n'))
            i++;
        std::string token = text.substr(start, i - start);
        std::string digits = token;
        // Only with something after the prefix: a bare "0x" keeps its x and is refused below as
        // not hexadecimal. "0xa" becomes "a".
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits = digits.substr(2);
        bool hex = !digits.empty();
        for (char d : digits)
            hex = hex && is_hex_digit(d);
        if (!hex) {
            *error = "command bytes: '" + token + "' is not a hexadecimal byte (write e.g. 01 a0 ff)";
            return false;
        }
        // A single digit is a byte of its own, but in a longer run such as "1a0" the split is
        // ambiguous (1 a0 or 1a 0), so it is refused.
        if (digits.size() > 2 && digits.size() % 2 != 0) {
            *error = "command bytes: '" + token + "' has an odd number of digits (write bytes as pairs: 01 a0 ff)";
            return false;
        }
        // "a" gives 10 and "a0" gives 10 * 16 + 0 = 160. A longer run is cut into pairs: "0102ff"
        // gives 1, 2, 255.
        if (digits.size() <= 2)
            r.push_back(digits.size() == 1 ? hex_value(digits[0]) : hex_value(digits[0]) * 16 + hex_value(digits[1]));
        else
            for (size_t k = 0; k < digits.size(); k += 2)
                r.push_back(hex_value(digits[k]) * 16 + hex_value(digits[k + 1]));
    }
    // Checked after the whole text is parsed, so the message can give the full count, and a
    // malformed token is reported before an excess length.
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

// The bytes are parsed first, so when both fields are bad the error is about the bytes. *c is
// assigned only after both have passed.
bool make_raw_call(bool long_elements, const std::string &bytes_text, const std::string &size_text, call *c,
                   std::string *error)
{
    std::vector<int32_t> bytes;
    int32_t size = 0;
    if (!parse_hex_bytes(bytes_text, &bytes, error) || !parse_reply_size(size_text, &size, error))
        return false;
    *c = make_call(long_elements ? "McommandLong" : "Mcommand", (int32_t)bytes.size(), size);
    // make_call gets just the number of bytes and the reply size; the bytes themselves travel in
    // command and must match that number.
    c->command = bytes;
    return true;
}

std::string hex_dump(const std::vector<int32_t> &elements)
{
    std::string s;
    char buf[16];
    for (size_t i = 0; i < elements.size(); i += 16) {
        // The offset is kept to two digits by the mask, so it would start again at 00 after 256
        // elements.
        snprintf(buf, sizeof buf, "%02x: ", (unsigned)(i & 0xff));
        // The line end goes before each line but the first, so the text doesn't end in an empty
        // line.
        if (i)
            s += "\r\n";
        s += buf + hex_text(elements, i, 16);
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
    e.status_text = kob::status_code_text(o.status);
    e.result = result_text(o);
    e.duration_ms = o.duration_ms;
    e.poll = poll;
    entries_.push_back(e);
    // Counts on when old entries are dropped, unlike size(), so it still grows once the log is
    // full.
    total_++;
    // Drops from the front, the oldest. Each drop moves the remaining entries down by one, so an
    // index taken before an add may then mean another entry.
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
    // status and duration_ms keep their zeros; this flag tells log_fields that the 0 is not a
    // status a call returned.
    e.control = true;
    entries_.push_back(e);
    total_++;
    while (entries_.size() > capacity_)
        entries_.pop_front();
}

bool poll_log_filter::keep(const outcome &o, bool all_polls)
{
    // The text of the call is the key, so calls that read differently, say for another address,
    // each have their own history.
    std::string key = call_text(o.c);
    auto it = last_.find(key);
    // A call not seen before is compared with KOB_OK: a first success is no news, a first failure
    // is. The statuses 0, 258, 258, 0, with KOB_OK as 0, give no, yes, no, yes.
    bool changed = it == last_.end() ? o.status != KOB_OK : it->second != o.status;
    // Stored after the comparison, and also when all polls are kept, so that switching back to
    // changes only compares with the latest status.
    last_[key] = o.status;
    return all_polls || changed;
}

namespace {

// The fields must stay in the order of the header in log_lines. A control entry gets an empty
// status, though its ms reads "0.0".
std::vector<std::string> log_fields(const log_entry &e)
{
    char ms[24];
    snprintf(ms, sizeof ms, "%.1f", e.duration_ms);
    return {e.when, e.call, e.control ? std::string() : std::to_string(e.status), e.status_text, ms, e.result};
}

// Shared by the CSV and the clipboard text. The field function must deal with the separator inside
// a field, since it is written here as it is between them.
template <class F> std::string log_lines(const call_log &log, const std::vector<size_t> *rows, char separator, F field)
{
    static const std::vector<std::string> header = {"time", "call", "status", "status_text", "ms", "result"};
    auto line = [&](const std::vector<std::string> &fields) {
        std::string s;
        for (size_t i = 0; i < fields.size(); i++)
            s += (i ? std::string(1, separator) : std::string()) + field(fields[i]);
        return s + "\r\n";
    };
    std::string out = line(header);
    // NULL means every entry, while an empty list is taken literally and gives the header line
    // alone.
    if (rows) {
        // Indexes beyond the log are skipped, so a selection that outlived its entries shortens
        // the text instead of reading past the end.
        for (size_t i : *rows)
            if (i < log.size())
                out += line(log_fields(log.at(i)));
    } else {
        for (size_t i = 0; i < log.size(); i++)
            out += line(log_fields(log.at(i)));
    }
    return out;
}

} // namespace

std::string csv_field(const std::string &text)
{
    // Text without special characters goes out unchanged. Otherwise it is wrapped and its quotes
    // doubled: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string s = "\"";
    for (char ch : text)
        s += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return s + "\"";
}

std::string log_csv(const call_log &log, const std::vector<size_t> *rows)
{
    return log_lines(log, rows, ',', csv_field);
}

std::string log_tab_text(const call_log &log, const std::vector<size_t> *rows)
{
    return log_lines(log, rows, '\t', [](const std::string &f) {
        std::string s = f;
        // Replaced one for one, so a CR LF inside a field becomes two blanks and the entry stays
        // on one line with its cells in place.
        for (char &ch : s)
            if (ch == '\t' || ch == '\r' || ch == '\n')
                ch = ' ';
        return s;
    });
}

} // namespace kobpanel
