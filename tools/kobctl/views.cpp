// kobctl's views of the bus (views.h).
#include "views.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include <set>

#include "bus_model.h"
#include "device_info.h"
#include "log_view.h"
#include "settings.h"
#include "bus_file.h"
#include "win32/paths.h"

namespace kobctl {

namespace {

// A result, with what kobctl knows of the server when a call got no answer.
void print_json(session &s, json j, int line)
{
    s.add_server_note(j);
    if (line)
        j["line"] = line;
    printf("%s\n", dump(j).c_str());
    fflush(stdout);
    s.say_server_note();
}

void print_text(session &s, const std::string &text)
{
    fputs(text.c_str(), stdout);
    fflush(stdout);
    s.say_server_note();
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

// A system time's fields (the offset from UTC left at 0).
local_time time_of(const SYSTEMTIME &st)
{
    local_time t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    return t;
}

local_time now_local()
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    local_time t = time_of(st);
    TIME_ZONE_INFORMATION tz;
    DWORD zone = GetTimeZoneInformation(&tz);
    LONG bias = tz.Bias + (zone == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias
                           : zone == TIME_ZONE_ID_STANDARD ? tz.StandardBias : 0);
    t.utc_offset_minutes = (int)-bias;
    return t;
}

// The time now in UTC, and as milliseconds since 1970-01-01 UTC.
void now_utc(local_time &utc, int64_t &epoch_ms)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    SYSTEMTIME st;
    FileTimeToSystemTime(&ft, &st);
    utc = time_of(st);
    uint64_t ticks = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;   // 100 ns since 1601
    epoch_ms = (int64_t)(ticks / 10000) - 11644473600000LL;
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
        print_json(s, scan_json(b), line);
    else
        print_text(s, scan_text(b));
    return finish(b);
}

int run_info(session &s, const request &req, int line)
{
    kob::scan_result b = kob::start_bus(s.bus(), req.init_values[0], req.init_values[1]);
    if (kob::bus_started(b))
        b.devices.push_back(kob::read_device(s.bus(), req.addresses[0], 0, kob::ALL_VALUES, true));
    if (req.json)
        print_json(s, info_json(b), line);
    else
        print_text(s, info_text(b));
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
            print_json(s, scan_json(b), line);
        else
            print_text(s, scan_text(b));
        return EXIT_CALL_FAILED;
    }
    if (addresses.empty()) {
        const std::string message = "watch: there is no device on the bus";
        if (req.json)
            print_json(s, error_json("watch", "no_devices", message, EXIT_CALL_FAILED), line);
        else
            fprintf(stderr, "kobctl: %s\n", message.c_str());
        return EXIT_CALL_FAILED;
    }
    // CSV is data alone: the note goes to standard error.
    if (b.init_called && !req.json)
        fprintf(req.csv ? stderr : stdout, "(the bus was not initialised: InitializeKOB(%d, %d) = 0)\n",
                (int)b.init_values[0], (int)b.init_values[1]);

    bool redraw = !req.json && !req.csv && console_redraws();
    InterlockedExchange(&stop_requested, 0);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    bool failed = false;
    int shown_lines = 0;
    std::vector<csv_column> columns;
    std::set<std::string> said;   // failures told already, by address, call and status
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
        now_utc(r.utc, r.epoch_ms);
        r.number = k;
        r.count = req.count;
        r.interval_ms = req.interval_ms;
        for (int32_t a : addresses)
            r.devices.push_back(
                kob::read_device(s.bus(), a, 0, req.all_values ? kob::ALL_VALUES : kob::LIVE_VALUES, true));
        for (const kob::device_report &d : r.devices)
            failed = failed || kob::device_failed(d);
        if (req.json) {
            print_json(s, watch_json(r), line);
        } else if (req.csv) {
            if (k == 1) {
                columns = watch_csv_columns(r);
                fputs(watch_csv_header(columns).c_str(), stdout);
            }
            print_text(s, watch_csv_line(r, columns));
        } else if (redraw) {
            std::string table = watch_table(r);
            if (shown_lines)
                printf("\x1b[%dA\r\x1b[J", shown_lines);
            print_text(s, table);
            shown_lines = count_lines(table);
        } else {
            print_text(s, watch_lines(r));
        }
        // Lines and CSV: each failure's message once, on standard error, as
        // a scan words it (the table shows them under it).
        if (!req.json && !redraw)
            for (const kob::device_report &d : r.devices)
                for (const std::string &e : device_errors(d))
                    if (said.insert(e.substr(0, e.find(' ', e.find(':') + 2))).second)
                        fprintf(stderr, "kobctl: watch: %s\n", e.c_str());
        if (output_lost())
            break;
    }
    SetConsoleCtrlHandler(on_console_event, FALSE);
    return failed ? EXIT_CALL_FAILED : EXIT_OK;
}

} // namespace kobctl

// ---- settings ------------------------------------------------------------------------

namespace kobctl {

namespace {

const size_t SETTINGS_FILE_MAX = 1 << 20;

// A settings file must be a regular file: a device name (NUL, COM1, CON)
// or a pipe could block or read as empty.
bool not_a_file(const std::string &name, std::string *error)
{
    std::string why = kobsim::bus_path_device(name);
    DWORD attributes = GetFileAttributesA(kob::user_path(name).c_str());
    if (why.empty() && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        why = "it is a folder";
    if (!why.empty())
        *error = why;
    return !why.empty();
}

bool read_settings_file(const std::string &name, std::string &text, std::string *error)
{
    if (not_a_file(name, error))
        return false;
    FILE *f = fopen(kob::user_path(name).c_str(), "rb");
    if (!f) {
        *error = strerror(errno);
        return false;
    }
    text.clear();
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= SETTINGS_FILE_MAX)
        text.append(buf, n);
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad) {
        *error = "a read failed";
        return false;
    }
    if (text.size() > SETTINGS_FILE_MAX) {
        *error = "it is larger than 1 MB: no settings file is";
        return false;
    }
    return true;
}

// Written whole or not at all: into a file beside it, then put in its place,
// so that a save that fails leaves an earlier file as it was.
bool write_settings_file(const std::string &name, const std::string &text, std::string *error)
{
    if (not_a_file(name, error))
        return false;
    std::string path = kob::user_path(name);
    std::string temporary = path + ".kobctl-new";
    FILE *f = fopen(temporary.c_str(), "wb");
    if (!f) {
        *error = strerror(errno);
        return false;
    }
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    written = fclose(f) == 0 && written;
    if (!written || !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = written ? "it could not be replaced (error " + std::to_string(GetLastError()) + ")"
                         : "the write failed (is the disk full?)";
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}

// A file that kobctl reads (a settings file, a call log) refused: with
// --json one error object of that kind, else the line it names on standard
// output beside the command's other lines, or the message on standard error.
static int input_file_error(const request &req, const char *command, const char *kind, const std::string &message,
                            int line)
{
    if (req.json) {
        json j = error_json(command, kind, message, EXIT_USAGE);
        if (line)
            j["line"] = line;
        printf("%s\n", dump(j).c_str());
        fflush(stdout);
    } else if (line) {
        printf("line %d: error: %s: %s\n", line, command, message.c_str());
        fflush(stdout);
    } else {
        fprintf(stderr, "kobctl: %s: %s\n", command, message.c_str());
        fflush(stderr);
    }
    return EXIT_USAGE;
}

int settings_file_error(const request &req, const std::string &message, int line)
{
    const char *command = req.settings == SETTINGS_SAVE ? "settings save"
                          : req.settings == SETTINGS_DIFF ? "settings diff" : "settings restore";
    return input_file_error(req, command, "settings_file", message, line);
}

} // namespace

int run_settings(session &s, const request &req, int line)
{
    // The file first: one that cannot be used costs no call and no server.
    bus_settings file;
    if (req.settings != SETTINGS_SAVE) {
        std::string text, why;
        if (!read_settings_file(req.settings_file, text, &why))
            return settings_file_error(req, "cannot read " + req.settings_file + ": " + why, line);
        if (!parse_settings_text(text, file, &why))
            return settings_file_error(req, req.settings_file + ": " + why, line);
    } else if (req.settings_file != "-") {
        std::string why;
        if (not_a_file(req.settings_file, &why))
            return settings_file_error(req, "cannot write " + req.settings_file + ": " + why, line);
    }
    if (int failed = s.load(req.settings == SETTINGS_SAVE ? "settings save" : "settings", req.json, line))
        return failed;

    settings_outcome o;
    if (req.settings == SETTINGS_SAVE) {
        local_time utc;
        int64_t epoch_ms;
        now_utc(utc, epoch_ms);
        o = save_settings(s.bus(), req.init_values, req.positions, iso_utc(utc));
        o.file = req.settings_file;
        if (!o.text.empty() && req.settings_file == "-") {
            fputs(o.text.c_str(), stdout);
            fflush(stdout);
        } else if (!o.text.empty()) {
            std::string why;
            if (!write_settings_file(req.settings_file, o.text, &why))
                return settings_file_error(req, "cannot write " + req.settings_file + ": " + why, line);
        }
    } else {
        o = compare_settings(s.bus(), req, file);
    }
    int code = settings_exit_code(o);
    if (req.json) {
        print_json(s, settings_result_json(o), line);
    } else {
        // Saved to standard output: the file is there, the summary goes aside.
        std::string text = settings_result_text(o);
        if (req.settings == SETTINGS_SAVE && req.settings_file == "-") {
            fputs(text.c_str(), stderr);
            s.say_server_note();
        } else {
            print_text(s, text);
        }
    }
    return code;
}

// ---- log ----------------------------------------------------------------------------

namespace {

// The whole of a log file, or of standard input ("-"), byte for byte: a
// log holds 8-bit texts and may hold runs of NUL bytes, so nothing is
// translated (in text mode a 0x1a would end standard input).
bool read_log_file(const std::string &name, std::string &text, std::string *error)
{
    FILE *f = stdin;
    if (name == "-") {
        _setmode(_fileno(stdin), _O_BINARY);
    } else {
        if (not_a_file(name, error))
            return false;
        f = fopen(kob::user_path(name).c_str(), "rb");
        if (!f) {
            *error = strerror(errno);
            return false;
        }
    }
    text.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    bool bad = ferror(f) != 0;
    if (f != stdin)
        fclose(f);
    if (bad) {
        *error = "a read failed";
        return false;
    }
    return true;
}

int log_error(const request &req, const std::string &message, int line)
{
    return input_file_error(req, req.log == LOG_SHOW ? "log show" : "log stats", "log_file", message, line);
}

// Lines to standard output until they are all out or nobody reads them any
// more (`kobctl log show big.log | head`): then it ends quietly.
class line_printer {
public:
    bool put(const std::string &line)
    {
        if (lost_)
            return false;
        fwrite(line.data(), 1, line.size(), stdout);
        fputc('\n', stdout);
        if (++since_check_ >= 64) {
            since_check_ = 0;
            lost_ = output_lost();
        }
        return !lost_;
    }
    void end()
    {
        if (!lost_)
            lost_ = output_lost();
    }

private:
    bool lost_ = false;
    int since_check_ = 0;
};

} // namespace

int run_log(const request &req, int line)
{
    std::vector<log_source> sources;
    for (const std::string &name : req.log_files) {
        log_source src{name, ""};
        std::string why;
        if (name == "-" && line)
            return log_error(req, "- : standard input is not read inside a batch; name a file", line);
        if (!read_log_file(name, src.text, &why))
            return log_error(req, "cannot read " + (name == "-" ? std::string("standard input") : name) + ": " + why,
                             line);
        sources.push_back(std::move(src));
    }
    log_set set;
    std::string why;
    if (!read_logs(sources, set, &why))
        return log_error(req, why, line);
    sources.clear();   // the lines hold what is needed: the files' bytes can go
    sources.shrink_to_fit();
    std::vector<size_t> rows = log_select(set, req.filter);

    if (req.log == LOG_STATS) {
        log_stats st = log_statistics(set, rows);
        if (req.json) {
            json j = log_stats_json(st);
            if (line)
                j["line"] = line;
            printf("%s\n", dump(j).c_str());
        } else {
            fputs(log_stats_text(st).c_str(), stdout);
        }
        fflush(stdout);
        return EXIT_OK;
    }
    line_printer out;
    if (req.json) {
        for (size_t i : rows)
            if (!out.put(set.texts[i]))
                break;
    } else if (req.csv) {
        if (out.put(log_csv_header()))
            for (size_t i : rows)
                if (!out.put(log_csv_row(set.lines[i])))
                    break;
    } else {
        for (const std::string &l : log_table(set, rows))
            if (!out.put(l))
                break;
    }
    out.end();
    return EXIT_OK;
}

} // namespace kobctl
