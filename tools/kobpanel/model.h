// The panel's side of the model: what it shows of a scan and of a device's
// values, the Set and action calls, raw bytes, the log. The calls, their
// outcomes, the scan and the readings are the model kobctl shares
// (support's bus_model.h). Plain C++ without windows.h, so that it builds
// natively for the unit tests; the window (panel.cpp) shows what this
// computes, and the worker thread (worker.cpp) makes the calls through the
// bus over the library (support's win32/library_bus.h).
#ifndef KOBPANEL_MODEL_H
#define KOBPANEL_MODEL_H

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "bus_model.h"
#include "device_info.h"
#include "exports.h"
#include "statuses.h"

namespace kobpanel {

// The shared model, by the names the panel uses.
using kob::ALL_VALUES;
using kob::bus;
using kob::call;
using kob::call_text;
using kob::clock_text;
using kob::device_report;
using kob::exchange_failed;
using kob::failed;
using kob::hex_text;
using kob::is_question;
using kob::LIVE_VALUES;
using kob::make_call;
using kob::message_of;
using kob::one_line;
using kob::outcome;
using kob::read_device;
using kob::result_text;
using kob::scan_bus;
using kob::scan_result;
using kob::status_line;
using kob::value_cell;

// The family's name ("Q4", "NQ7"), or "family N" for an id no family has:
// the one way the panel names a device's family.
std::string family_text(int32_t family);

// Is o a call of the export with that name (names from the export table)?
bool is_call_of(const outcome &o, const char *export_name);

// ---- Scanning the bus ---------------------------------------------------

// The panel header's line for a scan: "2 devices on the bus (COM1, digital,
// 9600 baud)", what did not answer, "; initialised now"; or where and why
// the scan stopped: "scan stopped: IsInitialized() = 258 (time-out): ...",
// "1 of 5 devices read; scan stopped: GetAllDeviceInfo(3) = 258 ...".
std::string scan_summary(const scan_result &r);
// The devices of a scan that were read, in address order: the list shows
// these (one that answered with a failure has no information to show).
std::vector<kob::device_info> devices_read(const scan_result &r);

// The device list's columns and one device's cells.
const std::vector<std::string> &device_columns();
std::vector<std::string> device_cells(const kob::device_info &d);

// ---- The values of a device ---------------------------------------------

// A value as the panel shows it: its last reading. When a later read of it
// fails, or is not made because the pass stopped before it, a value read
// before stays but is stale, until a read succeeds again.
struct shown_value : value_cell {
    bool stale = false;
};

// The values as a table: for an NQ7 one row per value name and one column
// per channel ("mode" has its value in the first column), otherwise one
// value column. A cell that failed shows "err STATUS", a stale one its
// value and " (stale)".
struct value_table {
    std::vector<std::string> columns;               // first: "Value"
    std::vector<std::vector<std::string>> rows;     // first cell: the name
    std::vector<std::vector<bool>> stale;           // by row and column, as rows
};
value_table make_value_table(int32_t family, const std::vector<shown_value> &values);
// A pass's own cells, none of them stale.
value_table make_value_table(int32_t family, const std::vector<value_cell> &values);

// Merges a newer pass into the cells shown: a cell read with success
// replaces the old one; a cell whose read failed or was not made keeps the
// value it had, marked stale (without one, a failure shows as such, and a
// cell not read keeps what it showed).
void merge_values(std::vector<shown_value> &shown, const std::vector<value_cell> &newer);

// Merges a whole pass: as merge_values, and when the pass could not read
// the device's information (so it read none of its values), every value
// shown is stale.
void merge_pass(std::vector<shown_value> &shown, const device_report &pass);

// The value of a cell by name and channel; NULL when there is none, it
// failed or it is stale.
const value_cell *find_value(const std::vector<shown_value> &values, const std::string &name, int channel);

// ---- Setting values -----------------------------------------------------

// One settable value: a field and a Set button per cell (per channel for an
// NQ7's channel values).
struct setter {
    const char *label;          // "position", "volatile mode"
    const char *export_name;    // "Q4SetPosition"
    bool per_channel;
    const char *reading;        // the value name that shows it ("" none)
};
const std::vector<setter> &family_setters(int32_t family);

// Buttons without a value.
struct action {
    const char *label;          // "Origin", "Reset ch 2"
    const char *export_name;
    bool takes_device;          // false: a bus-wide call without arguments
    int channel;                // NQ7Reset's channel, else -1
};
const std::vector<action> &family_actions(int32_t family);

// The call a Set button makes from the field's text (decimal or 0x hex, any
// 32-bit value: the server says what is out of range). On bad text returns
// false and says why in *error.
bool make_set_call(const setter &s, int32_t address, int channel, const std::string &text, call *c,
                   std::string *error);
call make_action_call(const action &a, int32_t address);

// ---- Raw commands -------------------------------------------------------

// "01 02 ff", "0x01,0x02", "0102ff": hexadecimal bytes, separated by blanks
// or commas (a run of pairs without separators is fine). At most 120.
bool parse_hex_bytes(const std::string &text, std::vector<int32_t> *bytes, std::string *error);
// A number typed into a field named what: decimal, or hex with 0x, blanks
// around it ignored, from lo to hi; *error says what is wrong with it.
bool parse_int32(const std::string &text, int32_t lo, int32_t hi, int32_t *value, const std::string &what,
                 std::string *error);
// The reply size field: 0..140.
bool parse_reply_size(const std::string &text, int32_t *size, std::string *error);
// The raw call of the raw command box.
bool make_raw_call(bool long_elements, const std::string &bytes_text, const std::string &size_text, call *c,
                   std::string *error);
// Elements as hex, 16 per line with the offset before: "00: 01 02 ...".
std::string hex_dump(const std::vector<int32_t> &elements);

// ---- The call log -------------------------------------------------------

struct log_entry {
    std::string when;
    std::string call;
    int32_t status = 0;
    std::string status_text;
    std::string result;
    double duration_ms = 0;
    bool poll = false;
    bool control = false;       // a control channel command, not a library call (no status number)
};

// The most recent entries, oldest first, at most capacity of them.
class call_log {
public:
    explicit call_log(size_t capacity = 2000) : capacity_(capacity) {}
    void add(const outcome &o, bool poll);
    // An entry that is not a library call (a control channel command).
    void add_entry(const std::string &when, const std::string &call, const std::string &status_text,
                   const std::string &result);
    size_t size() const { return entries_.size(); }
    const log_entry &at(size_t i) const { return entries_[i]; }
    void clear() { entries_.clear(); }
    // Every entry ever added (also those dropped since).
    uint64_t total() const { return total_; }
private:
    size_t capacity_;
    std::deque<log_entry> entries_;
    uint64_t total_ = 0;
};

// Which polling calls go into the log: all (when asked for), otherwise a
// poll's call only when its status differs from that call's previous one,
// so that failures and recoveries show without the log filling up with
// ten readings a second.
class poll_log_filter {
public:
    bool keep(const outcome &o, bool all_polls);
    void reset() { last_.clear(); }
private:
    std::map<std::string, int32_t> last_;
};

// The log as text to take elsewhere: a header line (time, call, status,
// status_text, ms, result), then one line per entry: the entries at the
// given indexes, in that order, or every entry when rows is NULL. The status
// is the number a library call returned (empty for a control command);
// status_text and the rest are as the log shows them.
//   log_csv: comma-separated, a field quoted when it holds a comma, a quote
//     or a line end (quotes doubled), lines ended by CR LF;
//   log_tab_text: for the clipboard, tab-separated (a spreadsheet pastes it
//     as cells), a tab or line end within a field made a blank.
std::string log_csv(const call_log &log, const std::vector<size_t> *rows = nullptr);
std::string log_tab_text(const call_log &log, const std::vector<size_t> *rows = nullptr);
// One CSV field, quoted when it needs to be.
std::string csv_field(const std::string &text);

} // namespace kobpanel

#endif
