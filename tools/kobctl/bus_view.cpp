/*
 * Builds two console views out of several library calls: a scan that probes bus addresses and
 * prints a row per device, and a watch that prints one device's positions again and again. Both
 * read the device's information words first and look up its family word in a table, whose function
 * pointers then pick the calls for mode, resolution and positions. The scan initialises the bus
 * when needed and gathers every row before it prints; the watch goes straight to its device. The
 * console handler and the watch loop share one stop flag.
 */
#include "bus_view.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "KOBDrv32.h"
#include "output.h"

namespace kobctl {

namespace {

// ---- what each family can report --------------------------------------

int32_t KOB_CALL none(int32_t, int32_t *) { return KOB_OK; }
// Gives the per-channel call the two-argument shape that family_view needs, with channel 0 fixed.
int32_t KOB_CALL nq7_resolution0(int32_t d, int32_t *v) { return NQ7GetResolution(d, 0, v); }

// Positions of a device: up to four values, in the order the family
// numbers them. Returns the status of the first failing call.
int32_t q4_positions(int32_t d, int32_t *p, int &n) { n = 1; return Q4GetPosition(d, p); }
// Reports no values and makes no call; watch_device also compares against this function to
// recognise a family without positions.
int32_t p6_positions(int32_t, int32_t *, int &n) { n = 0; return KOB_OK; }
// The count is 2 even when a call fails, and the second position is not read after the first has
// failed.
int32_t lx9_positions(int32_t d, int32_t *p, int &n)
{
    n = 2;
    int32_t s = LX9GetPosition1(d, &p[0]);
    return s != KOB_OK ? s : LX9GetPosition2(d, &p[1]);
}
// One call fills all four values, so a single status covers them together.
int32_t nq7_positions(int32_t d, int32_t *p, int &n)
{
    n = 4;
    return NQ7GetAllPositions(d, &p[0], &p[1], &p[2], &p[3]);
}

// The pointers are never null in the table: a family without mode and resolution uses none, and
// the printing code compares against it to tell a missing value from a real 0.
struct family_view {
    const char *name;
    int32_t code;                              // family word of the device info
    int32_t (KOB_CALL *mode)(int32_t, int32_t *);
    int32_t (KOB_CALL *resolution)(int32_t, int32_t *);  // NQ7: channel 0
    int32_t (*positions)(int32_t, int32_t *, int &);
};

const family_view families[] = {
    {"Q4", 1, Q4GetMode, Q4GetResolution, q4_positions},
    {"P6", 2, none, none, p6_positions},
    {"LX9", 3, LX9GetMode, LX9GetResolution, lx9_positions},
    {"NQ7", 4, NQ7GetMode, nq7_resolution0, nq7_positions},
};

// Where the bus server puts what scan shows, in GetAllDeviceInfo's words
// (info1..info8 as the call numbers them).
const int INFO_FAMILY = 0;   // info1: family id
const int INFO_ADDRESS = 7;  // info8: bus address
// Devices are named by their bus address, 1 to 254.
const int32_t ADDRESS_FIRST = 1;
const int32_t ADDRESS_LAST = 254;
// scan_bus takes this status as an empty address and drops the row; any other failure keeps its
// row.
const int32_t NO_DEVICE_AT_ADDRESS = 3002;

// Returns a pointer into the static table, or nullptr for an unlisted family word, so every caller
// has to test it.
const family_view *family_of(const int32_t info[8])
{
    for (const family_view &f : families)
        if (f.code == info[INFO_FAMILY])
            return &f;
    return nullptr;
}

std::string full_error_text()
{
    char text[KOB_ERROR_TEXT_SIZE] = {};
    GetLastErrorText(text);
    return text;
}

// The message without the banner line, which is the same for every failure.
std::string error_text()
{
    // Cuts at the first newline only, so a message of several lines keeps the rest; a text without
    // a newline comes back whole.
    std::string s = full_error_text();
    size_t nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

// The JSON form goes to standard output with the full text, banner included; the plain form goes
// to standard error without the banner.
void report_failure(const char *call, int32_t status, bool json)
{
    if (json)
        printf("{\"call\":%s,\"status\":%d,\"error_text\":%s}\n", json_string(call).c_str(),
               (int)status, json_string(full_error_text()).c_str());
    else
        fprintf(stderr, "kobctl: %s returned %d %s\n  %s\n", call, (int)status,
                status_name(status), error_text().c_str());
}

// ---- one device, as scan shows it -------------------------------------

struct device_row {
    // A status stays 0 when its call was never made, so info_status and family have to be looked
    // at before the later fields mean anything.
    int32_t device = 0;
    int32_t info_status = 0;
    int32_t info[8] = {};
    const family_view *family = nullptr;
    int32_t mode = 0, mode_status = 0;
    int32_t resolution = 0, resolution_status = 0;
    int32_t positions[4] = {};
    int position_count = 0;
    int32_t position_status = 0;
};

device_row read_device(int32_t device)
{
    device_row r;
    r.device = device;
    int32_t *i = r.info;
    r.info_status = GetAllDeviceInfo(device, &i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &i[6], &i[7]);
    if (r.info_status != KOB_OK)
        return r;
    r.family = family_of(r.info);
    if (!r.family)
        return r;
    // These three calls are independent: each keeps its own status, and a failure in one does not
    // stop the next.
    r.mode_status = r.family->mode(device, &r.mode);
    r.resolution_status = r.family->resolution(device, &r.resolution);
    r.position_status = r.family->positions(device, r.positions, r.position_count);
    return r;
}

// Presence is tested before status: an absent value gives "-", status 3009 gives "err 3009", and
// status 0 with value 5 gives "5".
std::string cell(int32_t status, int32_t value, bool present)
{
    if (!present)
        return "-";
    if (status != KOB_OK)
        return "err " + std::to_string(status);
    return std::to_string(value);
}

std::string positions_text(const device_row &r)
{
    if (r.position_count == 0)
        return "-";
    if (r.position_status != KOB_OK)
        return "err " + std::to_string(r.position_status);
    std::string s;
    for (int k = 0; k < r.position_count; ++k)
        s += (k ? " " : "") + std::to_string(r.positions[k]);
    return s;
}

void print_row_text(const device_row &r)
{
    if (r.info_status != KOB_OK) {
        printf("%7d  (GetAllDeviceInfo returned %d: %s)\n", (int)r.device, (int)r.info_status,
               error_text().c_str());
        return;
    }
    std::string info;
    for (int k = 0; k < 8; ++k)
        info += (k ? " " : "") + std::to_string(r.info[k]);
    // False for an unknown family as well as for one that uses none; both print dashes for mode
    // and resolution.
    bool has_mode = r.family && r.family->mode != none;
    printf("%7d  %-6s  %-40s  %4s  %10s  %s\n", (int)r.info[INFO_ADDRESS],
           r.family ? r.family->name : "?", info.c_str(),
           cell(r.mode_status, r.mode, has_mode).c_str(),
           cell(r.resolution_status, r.resolution, has_mode).c_str(), positions_text(r).c_str());
}

std::string row_json(const device_row &r)
{
    std::string s = "{\"device\":" + std::to_string(r.device) +
                    ",\"info_status\":" + std::to_string(r.info_status);
    // A row without device info ends here, for example {"device":7,"info_status":3009}, so a
    // reader of the JSON must expect the other keys to be absent.
    if (r.info_status != KOB_OK)
        return s + "}";
    s += ",\"address\":" + std::to_string(r.info[INFO_ADDRESS]);
    s += ",\"family\":" + (r.family ? json_string(r.family->name) : std::string("null"));
    s += ",\"info\":[";
    for (int k = 0; k < 8; ++k)
        s += (k ? "," : "") + std::to_string(r.info[k]);
    s += "]";
    // A family without a mode leaves both keys out, while a failed read writes null.
    if (r.family && r.family->mode != none) {
        s += ",\"mode\":" + (r.mode_status == KOB_OK ? std::to_string(r.mode) : "null");
        s += ",\"resolution\":" + (r.resolution_status == KOB_OK ? std::to_string(r.resolution) : "null");
    }
    if (r.position_count > 0) {
        s += ",\"positions\":";
        if (r.position_status != KOB_OK) {
            s += "null";
        } else {
            s += "[";
            for (int k = 0; k < r.position_count; ++k)
                s += (k ? "," : "") + std::to_string(r.positions[k]);
            s += "]";
        }
    }
    return s + "}";
}

// ---- Ctrl-C ends a watch cleanly, so the library unloads normally ------

volatile LONG stop_requested = 0;

// Windows runs this on a thread of its own, so it only sets the flag. Returning TRUE keeps the
// default handler from ending the process on Ctrl-C.
BOOL WINAPI on_console_event(DWORD)
{
    InterlockedExchange(&stop_requested, 1);
    return TRUE;
}

// Sleeps in slices of at most 20 ms, so a stop is noticed soon; 50 ms becomes 20, 20 and 10.
void sleep_unless_stopped(int ms)
{
    for (int waited = 0; waited < ms && !stop_requested; waited += 20)
        Sleep(ms - waited < 20 ? (DWORD)(ms - waited) : 20);
}

} // namespace

int scan_bus(const scan_options &opt, bool json)
{
    int32_t initialised = IsInitialized();
    if (initialised == 0) {
        int32_t s = InitializeKOB(opt.init_value1, opt.init_value2);
        if (s != KOB_OK) {
            report_failure("InitializeKOB", s, json);
            return s;
        }
    }
    int32_t count = GetNumberOfDevices();
    if (count < 0 || count > 1000) {
        report_failure("GetNumberOfDevices", count, json);
        return count;
    }
    // The count says how many addresses answer, not which: probe them in
    // order and stop once every device is found.
    std::vector<device_row> rows;
    // With a count of 2 and devices at 3 and 9, addresses 1 to 9 are probed and the rest are
    // skipped; a count of 0 probes nothing.
    for (int32_t a = ADDRESS_FIRST; a <= ADDRESS_LAST && (int32_t)rows.size() < count; ++a) {
        device_row r = read_device(a);
        if (r.info_status != NO_DEVICE_AT_ADDRESS)
            rows.push_back(r);
    }

    if (json) {
        std::string s = "{\"initialized_before\":" + std::string(initialised ? "true" : "false") +
                        ",\"devices\":[";
        for (size_t k = 0; k < rows.size(); ++k)
            s += (k ? "," : "") + row_json(rows[k]);
        printf("%s]}\n", s.c_str());
    } else {
        printf("%d device%s on the bus%s\n", (int)count, count == 1 ? "" : "s",
               initialised ? "" : " (initialised now)");
        if ((int32_t)rows.size() < count)
            printf("(only %d of them answer at an address from %d to %d)\n", (int)rows.size(),
                   (int)ADDRESS_FIRST, (int)ADDRESS_LAST);
        printf("%7s  %-6s  %-40s  %4s  %10s  %s\n", "ADDRESS", "FAMILY",
               "INFO1..INFO8", "MODE", "RESOLUTION", "POSITION");
        for (const device_row &r : rows)
            print_row_text(r);
    }
    int failed = 0;
    for (const device_row &r : rows)
        failed |= r.info_status != KOB_OK;
    return failed;
}

int watch_device(const watch_options &opt, bool json)
{
    int32_t info[8] = {};
    int32_t s = GetAllDeviceInfo(opt.device, &info[0], &info[1], &info[2], &info[3], &info[4],
                                 &info[5], &info[6], &info[7]);
    if (s != KOB_OK) {
        report_failure("GetAllDeviceInfo", s, json);
        return s;
    }
    const family_view *family = family_of(info);
    if (!family || family->positions == p6_positions) {
        fprintf(stderr, "kobctl: device %d has no position to watch (family %s)\n",
                (int)opt.device, family ? family->name : "unknown");
        return 1;
    }
    // Installed only once there is something to watch; until here Ctrl-C keeps its default effect.
    SetConsoleCtrlHandler(on_console_event, TRUE);
    DWORD start = GetTickCount();
    if (!json)
        printf("watching %s device %d every %d ms%s\n", family->name, (int)opt.device,
               opt.interval_ms, opt.count ? "" : " (Ctrl-C stops)");
    for (int k = 0; (opt.count == 0 || k < opt.count) && !stop_requested; ++k) {
        // The wait comes before every reading but the first, so three readings have two waits and
        // none follows the last.
        if (k > 0)
            sleep_unless_stopped(opt.interval_ms);
        if (stop_requested)
            break;
        int32_t p[4] = {};
        int n = 0;
        s = family->positions(opt.device, p, n);
        if (s != KOB_OK) {
            report_failure("position", s, json);
            return s;
        }
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        unsigned ms = (unsigned)(GetTickCount() - start);
        std::string list;
        for (int i = 0; i < n; ++i)
            list += (i ? (json ? "," : " ") : "") + std::to_string(p[i]);
        if (json)
            printf("{\"device\":%d,\"ms\":%u,\"positions\":[%s]}\n", (int)opt.device, ms, list.c_str());
        else
            printf("%8.3f s  %s\n", ms / 1000.0, list.c_str());
        // Output to a pipe or file is buffered in blocks, so without the flush a reader would get
        // the readings late and in bunches.
        fflush(stdout);
    }
    return 0;
}

} // namespace kobctl
