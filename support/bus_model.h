// The model that kobctl and kobpanel share: a call of an export and its
// outcome, the bus that performs one (over the library in the tools, a
// script in the unit tests), one device's reading, the scan of the whole
// bus, and the texts of a result. Plain C++; each tool keeps only how it
// shows these.
//
// How a failure is taken, once for both tools. A failure is either the
// server's answer (a result code it chose: 3002, 3007, ...) or the
// exchange's own (exchange_failed: 128, 258, -1, 1000100: the lock was not
// had, or no reply came). An answer is about one address or one value; an
// exchange failure is about the server, and every further call would wait
// out its time-out again. So:
//   - a failed value cell: the server's answer is kept in the cell
//     (`err STATUS`) and the device's other values are still read; after an
//     exchange failure the device's reading stops, and its later cells stay
//     not read (`read` false);
//   - a failed device read while scanning (GetAllDeviceInfo at an address):
//     3002 is an empty address; any other answer is a device that could not
//     be read: it is listed with its failure, counts as one of the devices,
//     and the probing goes on; an exchange failure ends the scan there
//     (`stopped_at`), with the devices found so far;
//   - the questions before the probing (IsInitialized, GetCommPort,
//     IsAnalog, GetNumberOfDevices) end the scan when their exchange fails,
//     and InitializeKOB on any failure; an answer is an answer.
#ifndef KOB_SUPPORT_BUS_MODEL_H
#define KOB_SUPPORT_BUS_MODEL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "device_info.h"
#include "exports.h"
#include "statuses.h"

namespace kob {

// ---- One call and its outcome -------------------------------------------

// What one call passes, by role (see exports.h): the 'v' values in order,
// the NQ7 channel, and for Mcommand/McommandLong the command elements
// (sizeout is values[0], sizein values[1]).
struct call {
    const export_row *row = nullptr;
    int32_t values[2] = {0, 0};
    int32_t channel = 0;
    std::vector<int32_t> command;
};

// A call of the export with that name; values as given. The name must be
// one of the 55 exports (an unknown one is a programming error).
call make_call(const char *export_name, int32_t value0 = 0, int32_t value1 = 0, int32_t channel = 0);

struct outcome {
    call c;
    int32_t status = 0;
    int32_t out[8] = {};            // the 'o' parameters in call order
    std::vector<int32_t> reply;     // a raw call's reply elements, as many as sizein asks (at most 140)
    std::string text;               // what GetLastErrorText wrote, when that was the call
    std::string error_text;         // status not 0: GetLastErrorText right after, banner and all
    std::string when;               // local time the call ended, "12:34:56.789"
    double duration_ms = 0;
};

// The calls go through this.
class bus {
public:
    virtual ~bus() = default;
    virtual outcome perform(const call &c) = 0;
};

// Did the call fail? A question fails only when its exchange failed: any
// other status is its answer.
bool failed(const outcome &o);
// The error text without the banner line.
std::string message(const outcome &o);

// ---- Texts ----------------------------------------------------------------

// A text on one line: its lines, blanks at both ends dropped, joined with
// "; "; empty lines go.
std::string one_line(const std::string &text);
// Elements as hexadecimal, a byte as two digits, a larger element as its
// digits: "01 ab 1234"; from the element `from` on, at most count of them.
std::string hex_text(const std::vector<int32_t> &elements, size_t from = 0, size_t count = SIZE_MAX);
// "12:34:56.789".
std::string clock_text(int hour, int minute, int second, int millisecond);
// "Q4SetPosition(2, 500)", "NQ7GetPosition(5, 1)", "Mcommand([01 02], 2, 4)":
// the values the call sends, in parameter order, out-parameters left out.
std::string call_text(const call &c);
// "0", "258 (time-out)", "3002": the status with the library's own codes named.
std::string status_code_text(int32_t status);
// What the call gave, on one line: "position=1234", "answer 5", the reply
// bytes, or the message of a failure.
std::string result_text(const outcome &o);
// "Q4SetPosition(2, 500) = 0", "Q4GetPosition(2) = 0   position=1234" or
// "Q4GetPosition(9) = 3002: no device at address 9 (Q4GetPosition)".
std::string status_line(const outcome &o);

// ---- One device's reading -------------------------------------------------

enum which_values {
    NO_VALUES,      // the information words alone
    LIVE_VALUES,    // what changes by itself: positions, inputs
    ALL_VALUES      // and the settings: modes, resolutions, CMRs
};

// One value of a device, or the failure of the call that reads it.
struct value_cell {
    std::string name;               // "position", "mode", ...
    int channel = -1;               // NQ7 channel, -1 for the whole device
    const char *export_name = "";   // the call that reads it
    bool live = false;              // changes by itself
    bool read = false;              // false: not read (the reading stopped before it)
    int32_t status = 0;             // of that call
    int32_t value = 0;              // when read with status 0
    std::string message;            // status not 0: the error text without the banner
};

struct device_report {
    int32_t address = 0;
    int32_t family = 0;             // as given, or as GetAllDeviceInfo says
    bool with_info = false;         // GetAllDeviceInfo was called first
    int32_t info_status = 0;
    std::string info_message;
    device_info info;               // with_info and info_status 0
    std::vector<value_cell> values;
    bool stopped = false;           // a failure ended the reading before every value was read
    std::vector<outcome> calls;     // every call made, in order (in a scan: moved to the scan's)
};

// Reads the device at address. with_info: GetAllDeviceInfo first, and the
// family it reports is the one read (a failure there ends the reading);
// otherwise family says which values there are. Then the values `which`
// asks for, in the family's order (see the rules at the top).
device_report read_device(bus &b, int32_t address, int32_t family, which_values which, bool with_info);
// Did any of its calls fail?
bool device_failed(const device_report &d);

// ---- The bus as a whole -----------------------------------------------------

// A question of the bus: its answer, or the failure of its exchange.
struct question {
    const char *export_name = "";
    bool asked = false;             // false: the scan stopped before it
    int32_t answer = 0;
    bool failed = false;            // the exchange failed: answer is its status
    std::string message;            // answer not 0: the error text without the banner
};

struct scan_result {
    std::vector<outcome> calls;     // every call made, in order
    question initialized;           // IsInitialized, first
    bool init_called = false;       // it said 0: InitializeKOB(init_values) was called
    int32_t init_values[2] = {1, 0};
    int32_t init_status = 0;
    std::string init_message;
    question comm_port, analog, count;
    // Every address where something answered, in address order: the devices
    // read, those that answered with a failure, and the address where the
    // scan stopped.
    std::vector<device_report> devices;
    int32_t stopped_at = 0;         // the address whose exchange failed and ended the scan, 0: none
};

// IsInitialized, and InitializeKOB(value1, value2) when it says 0.
scan_result start_bus(bus &b, int32_t value1 = 1, int32_t value2 = 0);
// Neither IsInitialized's exchange nor InitializeKOB failed.
bool bus_started(const scan_result &r);
// GetNumberOfDevices, then GetAllDeviceInfo at every address from 1 on
// until that many devices have answered, each read for `which` values.
void find_devices(bus &b, scan_result &r, which_values which);
// start_bus, GetCommPort, IsAnalog, find_devices: the whole bus.
scan_result scan_bus(bus &b, int32_t value1 = 1, int32_t value2 = 0, which_values which = NO_VALUES);
// The call whose failure ended the scan before it had looked at every
// address it needed; nullptr when none did.
const outcome *scan_stopped_by(const scan_result &r);
// Did any of its calls fail (a device that could not be read, a value)?
bool scan_failed(const scan_result &r);

} // namespace kob

#endif
