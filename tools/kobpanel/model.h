// The panel's model: what it calls, how it decodes and formats the answers.
// Plain C++ without windows.h, so that it builds natively for the unit tests;
// the window (panel.cpp) shows what this computes, and the worker thread
// (worker.cpp) makes the calls through a bus implemented over the library.
#ifndef KOBPANEL_MODEL_H
#define KOBPANEL_MODEL_H

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "device_info.h"
#include "exports.h"
#include "statuses.h"

namespace kobpanel {

// ---- One export call ----------------------------------------------------

// What one call passes: the 'v' values in order, the NQ7 channel, and for
// Mcommand/McommandLong the command elements (sizeout is values[0], sizein
// values[1]).
struct call {
    const kob::export_row *row = nullptr;
    int32_t values[2] = {0, 0};
    int32_t channel = 0;
    std::vector<int32_t> command;
};

// A call of the export with that name; values as given. Every name the panel
// uses is one of the 55 exports (an unknown name is a programming error).
call make_call(const char *export_name, int32_t value0 = 0, int32_t value1 = 0, int32_t channel = 0);

// What came back.
struct outcome {
    call c;
    int32_t status = 0;
    int32_t out[8] = {};            // the 'o' parameters in call order
    std::vector<int32_t> reply;     // raw calls: sizein elements
    std::string message;            // status != 0: the error text without the banner
    std::string when;               // local time the call ended, "12:34:56.789"
    double duration_ms = 0;
};

// The calls go through this: the worker thread's implementation calls the
// library; the unit tests script the answers.
class bus {
public:
    virtual ~bus() = default;
    virtual outcome perform(const call &c) = 0;
};

// "12:34:56.789".
std::string clock_text(int hour, int minute, int second, int millisecond);

// The message part of a GetLastErrorText text; the questions and the
// exchange's own failures (support's statuses.h).
using kob::exchange_failed;
using kob::is_question;
using kob::message_of;
// A text on one line: line breaks (with the blanks around them) become one
// blank; trailing blanks go.
std::string one_line(const std::string &text);

// A status that cost a whole time-out (258, 1000100, 1000101): a poll that
// meets one stops there instead of waiting again for each further reading.
bool timed_out(int32_t status);
// Did the call fail? A question fails only when its exchange failed.
bool failed(const outcome &o);

// "Q4SetPosition(2, 500)", "NQ7GetPosition(5, 1)", "Mcommand([01 02], 2, 4)":
// the values the call sends, in parameter order, out-parameters left out.
std::string call_text(const call &c);
// "0", "258 (time-out)", "3002": the status with the library's own codes named.
std::string status_text(int32_t status);
// What the call gave, on one line: "position=1234", "answer 5", the reply
// bytes, or the message of a failure.
std::string result_text(const outcome &o);
// The status line's text for a call: "Q4SetPosition(2, 500) = 0" or
// "Q4GetPosition(9) = 3002: no device at address 9 (Q4GetPosition)".
std::string status_line(const outcome &o);

// ---- Scanning the bus ---------------------------------------------------

struct scan_result {
    std::vector<outcome> calls;     // every call made, in order
    bool ok = false;                // the bus answered and every device was read
    bool initialized_now = false;   // this scan called InitializeKOB
    int32_t comm_port = 0;
    bool analog = false;
    int32_t count = 0;              // GetNumberOfDevices
    std::vector<kob::device_info> devices;
    std::string summary;            // one line for the panel's header
};

// As kobctl's scan: IsInitialized, InitializeKOB(port, analog) when the bus
// is not initialised, GetCommPort, IsAnalog, GetNumberOfDevices, then
// GetAllDeviceInfo at every address from 1 on until that many devices have
// answered (3002: no device there). A failure other than 3002 ends the scan
// (the devices found so far are kept): the same failure would come from
// every further address.
scan_result scan_bus(bus &b, int32_t port = 1, int32_t analog = 0);

// The device list's columns and one device's cells.
const std::vector<std::string> &device_columns();
std::vector<std::string> device_cells(const kob::device_info &d);

// ---- The values of a device ---------------------------------------------

struct value_cell {
    std::string name;           // "position", "mode", ...
    int channel = -1;           // NQ7 channel, -1 for the whole device
    std::string export_name;
    bool live = false;
    bool read = false;          // false: not read in this pass (a poll that stopped early)
    int32_t status = 0;
    int32_t value = 0;
    std::string message;
};

struct reading_result {
    int32_t address = 0;
    int32_t family = 0;
    bool with_info = false;     // GetAllDeviceInfo was called first
    int32_t info_status = 0;
    kob::device_info info;
    std::vector<value_cell> values;
    std::vector<outcome> calls;
    bool stopped = false;       // a time-out ended the pass early
};

enum which_values { LIVE_VALUES, ALL_VALUES };

// Reads the values of the device at address (family as listed): the live
// ones (positions, inputs) or all. with_info: GetAllDeviceInfo first (status
// bits, and a family that changed). The first time-out ends the pass.
reading_result read_values(bus &b, int32_t address, int32_t family, which_values which, bool with_info);

// The values as a table: for an NQ7 one row per value name and one column
// per channel ("mode" has its value in the first column), otherwise one
// value column. A cell that failed shows "err STATUS".
struct value_table {
    std::vector<std::string> columns;               // first: "Value"
    std::vector<std::vector<std::string>> rows;     // first cell: the name
};
value_table make_value_table(int32_t family, const std::vector<value_cell> &values);

// Merges a newer pass into the cells shown: cells it read replace the old
// ones; cells it did not read keep their last value.
void merge_values(std::vector<value_cell> &shown, const std::vector<value_cell> &newer);

// The value of a cell by name and channel; NULL when there is none or it
// failed.
const value_cell *find_value(const std::vector<value_cell> &values, const std::string &name, int channel);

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

} // namespace kobpanel

#endif
