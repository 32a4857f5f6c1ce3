// kobctl's results and how they are shown: as text for people, as JSON
// (nlohmann/json) for programs. The results are the shared model's
// (support's bus_model.h: a call's outcome, a device's reading, a scan);
// the Win32 side makes them through the bus over the library, everything
// here is formatting with native unit tests.
#ifndef KOBCTL_REPORT_H
#define KOBCTL_REPORT_H

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus_model.h"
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

// EXIT_CALL_FAILED when the call failed (kob::failed: a question only when
// its exchange did), otherwise EXIT_OK.
int exit_code_of(const kob::outcome &r);
// "Q4GetPosition(1, &position) = 0" and one indented line per out-parameter
// (on success), the answer of a question, or the error text.
std::string call_text(const kob::outcome &r);
// The same on one line (batch mode): "Q4GetPosition(1, &position) = 0  position=0".
std::string call_line(const kob::outcome &r);
json call_json(const kob::outcome &r);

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

// "mode=0 resolution=1 position=12", channel values grouped:
// "position=0,0,5,0"; a failed value "mode=err 3007"; a value not read
// (the device's reading stopped at an exchange that failed) "?".
std::string values_text(const std::vector<kob::value_cell> &values);

// Each failed call of a device in one line, as a scan lists it under
// "errors:": "address 9, GetAllDeviceInfo: 3002 no device at address 9
// (GetAllDeviceInfo)", "address 1, mode (Q4GetMode): 3007 ...".
std::vector<std::string> device_errors(const kob::device_report &d);

// A scan (scan_bus), or the start of info (start_bus and the one device's
// reading in devices).
std::string scan_text(const kob::scan_result &b);
json scan_json(const kob::scan_result &b);
std::string info_text(const kob::scan_result &b);     // b.devices holds the one device
json info_json(const kob::scan_result &b);

// ---- Watching -------------------------------------------------------------

struct local_time {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
    int utc_offset_minutes = 0;
};

std::string iso_time(const local_time &t);      // 2025-06-01T14:03:05.123+02:00
std::string clock_time(const local_time &t);    // 14:03:05.123

struct watch_reading {
    local_time time;
    local_time utc;                 // the same moment in UTC
    int64_t epoch_ms = 0;           // and in milliseconds since 1970-01-01 UTC
    int number = 1;                 // 1, 2, ...
    int count = 0;                  // of the watch; 0 until stopped
    int interval_ms = 0;
    std::vector<kob::device_report> devices;   // values: this reading's; info: the status bits
};

// The table a terminal shows, redrawn for each reading; the failed calls
// under it, as a scan lists them.
std::string watch_table(const watch_reading &r);
// Plain lines when not a terminal: one per device, with the time.
std::string watch_lines(const watch_reading &r);
json watch_json(const watch_reading &r);

// watch --csv: one column per value of the devices in the first reading,
// named ADDRESS.NAME with an NQ7's channel after its name ("2.position",
// "4.position1", "5.cmr3"), after time_utc and epoch_ms. A later reading
// fills the same columns; a value that failed or was not read is an empty
// cell (its message goes elsewhere).
struct csv_column {
    int32_t address;
    std::string name;
    int channel;
    std::string title;
};
std::vector<csv_column> watch_csv_columns(const watch_reading &first);
std::string watch_csv_header(const std::vector<csv_column> &columns);
// "2025-06-01T12:03:05.123Z,1748779385123,1234,,0\n" (a line break is CRLF on Windows)
std::string watch_csv_line(const watch_reading &r, const std::vector<csv_column> &columns);
// 2025-06-01T12:03:05.123Z
std::string iso_utc(const local_time &utc);

} // namespace kobctl

#endif
