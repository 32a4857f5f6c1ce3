// kobctl's views of the bus (views.h).
#include "views.h"

#include <stdio.h>

#include "bus_model.h"
#include "device_info.h"

namespace kobctl {

namespace {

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

int finish(const kob::scan_result &b)
{
    return kob::scan_failed(b) ? EXIT_CALL_FAILED : EXIT_OK;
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
    kob::scan_result b = kob::scan_bus(s.bus(), req.init_values[0], req.init_values[1], kob::ALL_VALUES);
    if (req.json)
        print_json(scan_json(b), line);
    else
        print_text(scan_text(b));
    return finish(b);
}

int run_info(session &s, const request &req, int line)
{
    kob::scan_result b = kob::start_bus(s.bus(), req.init_values[0], req.init_values[1]);
    if (kob::bus_started(b))
        b.devices.push_back(kob::read_device(s.bus(), req.addresses[0], 0, kob::ALL_VALUES, true));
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
    kob::scan_result b = kob::start_bus(s.bus(), req.init_values[0], req.init_values[1]);
    std::vector<int32_t> addresses = req.addresses;
    if (kob::bus_started(b) && addresses.empty()) {
        kob::find_devices(s.bus(), b, kob::NO_VALUES);
        for (const kob::device_report &d : b.devices)
            addresses.push_back(d.address);
    }
    if (!kob::bus_started(b) || (req.addresses.empty() && b.count.failed)) {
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
            r.devices.push_back(
                kob::read_device(s.bus(), a, 0, req.all_values ? kob::ALL_VALUES : kob::LIVE_VALUES, true));
        for (const kob::device_report &d : r.devices)
            failed = failed || kob::device_failed(d);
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
