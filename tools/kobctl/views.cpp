// kobctl's views of the bus (views.h).
#include "views.h"

#include <stdio.h>

#include "device_info.h"

namespace kobctl {

namespace {

const kob::export_row &row_of(const char *name)
{
    return *kob::export_named(name);
}

void print_json(json j, int line)
{
    if (line)
        j["line"] = line;
    printf("%s\n", dump(j).c_str());
    fflush(stdout);
}

void print_text(const std::string &text)
{
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// IsInitialized, and InitializeKOB when the bus is not initialised.
bus_report start(session &s, const request &req)
{
    bus_report b;
    b.initialized = s.ask("IsInitialized");
    if (b.initialized.failed || b.initialized.answer != 0)
        return b;
    b.init_called = true;
    b.init_values[0] = req.init_values[0];
    b.init_values[1] = req.init_values[1];
    kob::call_args a;
    a.values[0] = req.init_values[0];
    a.values[1] = req.init_values[1];
    b.init_status = s.call_row(row_of("InitializeKOB"), a);
    if (b.init_status != KOB_OK)
        b.init_message = message_of(s.error_text());
    return b;
}

bool started(const bus_report &b)
{
    return !b.initialized.failed && !(b.init_called && b.init_status != KOB_OK);
}

// GetAllDeviceInfo, then the family's readings: all of them, or only the
// live ones (positions, inputs).
device_report read_device(session &s, int32_t address, bool settings)
{
    device_report d;
    d.address = address;
    int32_t w[8] = {};
    kob::call_args a;
    a.values[0] = address;
    for (int i = 0; i < 8; i++)
        a.out[i] = &w[i];
    d.info_status = s.call_row(row_of("GetAllDeviceInfo"), a);
    if (d.info_status != KOB_OK) {
        d.info_message = message_of(s.error_text());
        return d;
    }
    d.info = kob::decode_all_device_info(w);
    for (const kob::device_reading &r : kob::family_readings(d.info.family)) {
        if (!settings && !r.live)
            continue;
        int32_t v[4] = {};
        kob::call_args ra;
        ra.values[0] = address;
        ra.channel = r.channel < 0 ? 0 : r.channel;
        for (int i = 0; i < 4; i++)
            ra.out[i] = &v[i];
        int32_t status = s.call_row(row_of(r.export_name), ra);
        std::string message = status != KOB_OK ? message_of(s.error_text()) : std::string();
        for (int i = 0; i < r.value_count; i++) {
            value_cell c;
            c.name = r.values[i].name;
            c.channel = r.values[i].channel;
            c.export_name = r.export_name;
            c.status = status;
            c.value = v[i];
            c.message = message;
            d.values.push_back(c);
        }
    }
    return d;
}

// The devices in address order. GetNumberOfDevices says how many answer,
// not at which addresses: probe them in order until every one is found.
void find_devices(session &s, bus_report &b, bool settings)
{
    b.count = s.ask("GetNumberOfDevices");
    if (b.count.failed)
        return;
    for (int32_t a = kob::ADDRESS_FIRST; a <= kob::ADDRESS_LAST && (int32_t)b.devices.size() < b.count.answer; ++a) {
        device_report d = read_device(s, a, settings);
        if (d.info_status != kob::RESULT_NO_DEVICE)
            b.devices.push_back(d);
    }
}

int finish(const bus_report &b)
{
    return bus_failed(b) ? EXIT_CALL_FAILED : EXIT_OK;
}

// ---- Watching: Ctrl-C ends the watch cleanly, so the library unloads -----

volatile LONG stop_requested = 0;

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    InterlockedExchange(&stop_requested, 1);
    return TRUE;
}

// Sleeps until the tick count reaches due (or a stop was asked for).
void sleep_until(DWORD due)
{
    while (!stop_requested) {
        DWORD now = GetTickCount();
        LONG left = (LONG)(due - now);
        if (left <= 0)
            return;
        Sleep(left < 20 ? (DWORD)left : 20);
    }
}

local_time now_local()
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    local_time t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    TIME_ZONE_INFORMATION tz;
    DWORD zone = GetTimeZoneInformation(&tz);
    LONG bias = tz.Bias + (zone == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias
                           : zone == TIME_ZONE_ID_STANDARD ? tz.StandardBias : 0);
    t.utc_offset_minutes = (int)-bias;
    return t;
}

// A console that takes cursor movements: the table is redrawn in place.
bool console_redraws()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode))
        return false;
    const DWORD VT = 0x0004;   // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & VT) || SetConsoleMode(out, mode | VT);
}

int count_lines(const std::string &s)
{
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

} // namespace

int run_scan(session &s, const request &req, int line)
{
    bus_report b = start(s, req);
    if (started(b)) {
        b.comm_port = s.ask("GetCommPort");
        b.analog = s.ask("IsAnalog");
        find_devices(s, b, true);
    }
    if (req.json)
        print_json(scan_json(b), line);
    else
        print_text(scan_text(b));
    return finish(b);
}

int run_info(session &s, const request &req, int line)
{
    bus_report b = start(s, req);
    if (started(b))
        b.devices.push_back(read_device(s, req.addresses[0], true));
    if (req.json)
        print_json(info_json(b), line);
    else
        print_text(info_text(b));
    return finish(b);
}

bool output_lost()
{
    fflush(stdout);
    return ferror(stdout) != 0;
}

int run_watch(session &s, const request &req, int line)
{
    bus_report b = start(s, req);
    std::vector<int32_t> addresses = req.addresses;
    if (started(b) && addresses.empty()) {
        find_devices(s, b, false);
        for (const device_report &d : b.devices)
            addresses.push_back(d.address);
    }
    if (!started(b) || (req.addresses.empty() && b.count.failed)) {
        if (req.json)
            print_json(scan_json(b), line);
        else
            print_text(scan_text(b));
        return EXIT_CALL_FAILED;
    }
    if (addresses.empty()) {
        const std::string message = "watch: there is no device on the bus";
        if (req.json)
            print_json(error_json("watch", "no_devices", message, EXIT_CALL_FAILED), line);
        else
            fprintf(stderr, "kobctl: %s\n", message.c_str());
        return EXIT_CALL_FAILED;
    }
    if (b.init_called && !req.json)
        printf("(the bus was not initialised: InitializeKOB(%d, %d) = 0)\n", (int)b.init_values[0],
               (int)b.init_values[1]);

    bool redraw = !req.json && console_redraws();
    InterlockedExchange(&stop_requested, 0);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    bool failed = false;
    int shown_lines = 0;
    DWORD first = GetTickCount();
    for (int k = 1; (req.count == 0 || k <= req.count) && !stop_requested; ++k) {
        if (k > 1) {
            // Readings keep to the interval from the first one, however long the calls take.
            sleep_until(first + (DWORD)(k - 1) * (DWORD)req.interval_ms);
            if (stop_requested)
                break;
        }
        watch_reading r;
        r.time = now_local();
        r.number = k;
        r.count = req.count;
        r.interval_ms = req.interval_ms;
        for (int32_t a : addresses)
            r.devices.push_back(read_device(s, a, req.all_values));
        for (const device_report &d : r.devices)
            failed = failed || device_failed(d);
        if (req.json) {
            print_json(watch_json(r), line);
        } else if (redraw) {
            std::string table = watch_table(r);
            if (shown_lines)
                printf("\x1b[%dA\r\x1b[J", shown_lines);
            print_text(table);
            shown_lines = count_lines(table);
        } else {
            print_text(watch_lines(r));
        }
        if (output_lost())
            break;
    }
    SetConsoleCtrlHandler(on_console_event, FALSE);
    return failed ? EXIT_CALL_FAILED : EXIT_OK;
}

} // namespace kobctl
