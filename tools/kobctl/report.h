// kobctl's results and how they are shown: as text for people, as JSON
// (nlohmann/json) for programs. Portable C++: the Win32 side fills these
// structures from the library's calls, everything here is plain data and
// formatting with native unit tests.
#ifndef KOBCTL_REPORT_H
#define KOBCTL_REPORT_H

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli.h"
#include "device_info.h"

namespace kobctl {

using json = nlohmann::ordered_json;

// The message after the banner line GetLastErrorText puts first, and the
// symbol of a status the library itself produces (support's statuses.h).
using kob::message_of;
using kob::status_symbol;
// JSON text of one result, on one line.
std::string dump(const json &j);
// A text for JSON: kept when it is UTF-8 already (kobctl's own messages),
// otherwise its bytes are taken as Latin-1 (the library's 8-bit texts), so
// that the output is always valid UTF-8.
std::string as_utf8(const std::string &s);

// ---- One export call ----------------------------------------------------

struct call_result {
    export_call call;               // what was sent
    int32_t status = 0;
    int32_t out[8] = {};            // the 'o' parameters, in order
    std::vector<int32_t> reply;     // 'R': the SIZEIN reply elements (none for a negative size)
    std::string text;               // 'T': what GetLastErrorText wrote
    bool has_error_text = false;    // fetched because the status is not 0
    std::string error_text;
};

bool call_failed(const call_result &r);
int exit_code_of(const call_result &r);
// "Q4GetPosition(1, &position) = 0" and one indented line per out-parameter
// (on success), the answer of a question, or the error text.
std::string call_text(const call_result &r);
// The same on one line (batch mode): "Q4GetPosition(1, &position) = 0  position=0".
std::string call_line(const call_result &r);
json call_json(const call_result &r);

// ---- kobctl's own errors -------------------------------------------------

// error: "bad_arguments", "unknown_command", "library_not_found",
// "server_not_started", "library_incomplete", "batch_input" (and sim_json's).
json error_json(const std::string &command, const char *error, const std::string &text, int exit);

// ---- The simulator's control channel (sim) -------------------------------

enum sim_outcome {
    SIM_REPLY,          // the simulator replied (ok or not)
    SIM_NO_SIMULATOR,   // no control pipe: no simulator runs
    SIM_BUSY,           // a simulator runs, but every connection of its channel stayed taken
    SIM_NO_ANSWER       // connected, but no (readable) reply within the time-out
};

struct sim_result {
    std::string request;
    sim_outcome outcome = SIM_REPLY;
    bool ok = false;       // SIM_REPLY: the reply's ok
    json result;           // ok: the reply's result
    std::string error;     // not ok: the simulator's error, or why no reply came
};

// 0 ok, EXIT_CALL_FAILED refused, EXIT_NO_SIMULATOR no simulator or no
// answer, EXIT_SIM_BUSY busy.
int exit_code_of(const sim_result &r);
// What a successful reply shows people (kob::control_result_text).
std::string sim_text(const sim_result &r);
// The failure in one line, "sim: " and (a refusal) the simulator's words.
std::string sim_error(const sim_result &r);
// {"command":"sim","request":...,"ok","exit", "result" | "error","error_text"};
// error: "sim_refused", "no_simulator", "sim_busy", "sim_no_answer"; error_text is
// sim_error's text without "sim: ".
json sim_json(const sim_result &r);

// ---- Devices ----------------------------------------------------------------

// One value of a device, or the failure of the call that reads it.
struct value_cell {
    std::string name;
    int channel = -1;
    const char *export_name = "";
    int32_t status = 0;            // of the call that read it
    int32_t value = 0;             // valid when status is 0
    std::string message;           // status not 0: the error text without the banner
};

struct device_report {
    int32_t address = 0;
    int32_t info_status = 0;       // GetAllDeviceInfo
    std::string info_message;
    kob::device_info info;
    std::vector<value_cell> values;
};

bool device_failed(const device_report &d);

// A question of the bus (IsInitialized, GetCommPort, ...): its answer, or
// the failure of the exchange.
struct question_cell {
    const char *export_name = "";
    bool asked = false;            // false: the view stopped before this question
    int32_t answer = 0;
    bool failed = false;
    std::string message;
};

struct bus_report {
    question_cell initialized;     // IsInitialized before anything else
    bool init_called = false;      // InitializeKOB was needed
    int32_t init_values[2] = {1, 0};
    int32_t init_status = 0;
    std::string init_message;
    question_cell comm_port, analog, count;
    std::vector<device_report> devices;
};

// The calls of a view that failed: whether a view exits with 1.
bool bus_failed(const bus_report &b);

// "mode=0 resolution=1 position=12", channel values grouped:
// "position=0,0,5,0"; a failed value "mode=err 3007".
std::string values_text(const std::vector<value_cell> &values);

std::string scan_text(const bus_report &b);
json scan_json(const bus_report &b);
std::string info_text(const bus_report &b);     // b.devices holds the one device
json info_json(const bus_report &b);

// ---- Watching -------------------------------------------------------------

struct local_time {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
    int utc_offset_minutes = 0;
};

std::string iso_time(const local_time &t);      // 2025-06-01T14:03:05.123+02:00
std::string clock_time(const local_time &t);    // 14:03:05.123

struct watch_reading {
    local_time time;
    int number = 1;                 // 1, 2, ...
    int count = 0;                  // of the watch; 0 until stopped
    int interval_ms = 0;
    std::vector<device_report> devices;   // values: this reading's; info: the status bits
};

// The table a terminal shows, redrawn for each reading.
std::string watch_table(const watch_reading &r);
// Plain lines when not a terminal: one per device, with the time.
std::string watch_lines(const watch_reading &r);
json watch_json(const watch_reading &r);

} // namespace kobctl

#endif
