// kobctl: the KOB bus library from the command line. Every export by name
// with the C function's arguments, the views scan, info and watch, a batch
// mode that runs many commands in one process, and sim, which steers a
// running simulator through its control channel. `kobctl --help` (the
// text is in cli.cpp) and README.md describe it all, exit codes included.
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli.h"
#include "kob_version.h"
#include "report.h"
#include "session.h"
#include "views.h"
#include "win32/channel.h"
#include "win32/paths.h"

namespace {

using namespace kobctl;

// kobctl's own messages are UTF-8; a console shows them through the wide
// call whatever its code page, a pipe or file gets the bytes.
void write_error(const std::string &text)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    fflush(stderr);
    if (GetConsoleMode(err, &mode)) {
        int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0);
        std::vector<wchar_t> wide((size_t)n + 1);
        MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), wide.data(), n);
        DWORD written;
        if (WriteConsoleW(err, wide.data(), (DWORD)n, &written, NULL))
            return;
    }
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

void print_json(json j, int line)
{
    if (line)
        j["line"] = line;
    printf("%s\n", dump(j).c_str());
    fflush(stdout);
}

void usage_error(const parsed &p, int line)
{
    const char *error = p.error.rfind("unknown command", 0) == 0 ? "unknown_command" : "bad_arguments";
    if (p.req.json) {
        json j = error_json(p.command, error, p.error, EXIT_USAGE);
        if (!p.usage.empty())
            j["usage"] = p.usage;
        print_json(j, line);
    } else if (line) {
        printf("line %d: error: %s\n", line, p.error.c_str());
        fflush(stdout);
    } else {
        std::string text = "kobctl: " + p.error + "\n";
        if (!p.usage.empty())
            text += "usage: " + p.usage + "\n";
        write_error(text + "(kobctl --help lists every command)\n");
    }
}

// The version resource's FileVersion of a file, "" when it has none.
std::string file_version(const std::string &path)
{
    DWORD ignored;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (!size)
        return "";
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data()))
        return "";
    struct { WORD language, code_page; } *translation;
    UINT length;
    if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", (void **)&translation, &length) ||
        length < sizeof *translation)
        return "";
    char key[80];
    snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\FileVersion", translation->language,
             translation->code_page);
    char *value;
    if (!VerQueryValueA(data.data(), key, (void **)&value, &length) || !length)
        return "";
    return value;
}

int print_version(bool as_json, int line)
{
    const std::string path = library_path();
    const char *dll = kob::library_file_name();
    bool found = GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    std::string version = found ? file_version(path) : "";
    int bits = (int)sizeof(void *) * 8;
    if (as_json) {
        json lib = {{"file", dll}, {"path", path}, {"found", found},
                    {"version", version.empty() ? json(nullptr) : json(version)}};
        print_json({{"command", "version"}, {"ok", true}, {"exit", 0}, {"kobctl", KOB_VERSION_TEXT},
                    {"bits", bits}, {"library", lib}},
                   line);
        return EXIT_OK;
    }
    printf("kobctl %s (%d-bit)\n", KOB_VERSION_TEXT, bits);
    if (!found)
        printf("%s: not found beside kobctl (in %s)\n", dll, kob::program_folder().c_str());
    else
        printf("%s %s (%s)\n", dll, version.empty() ? "without a version resource" : version.c_str(), path.c_str());
    fflush(stdout);
    return EXIT_OK;
}

int run(session &s, const parsed &p, int line);

// sim: one request line to the simulator's control channel. The result on
// standard output; a failure on standard error (in a batch on standard
// output, in its place among the results).
int run_sim(session &s, const request &req, int line)
{
    sim_result r = s.control(req.control);
    int code = exit_code_of(r);
    if (req.json)
        print_json(sim_json(r), line);
    else if (code == EXIT_OK)
        fputs(sim_text(r).c_str(), stdout);
    else if (line)
        printf("line %d: error: %s\n", line, sim_error(r).c_str());
    else
        write_error("kobctl: " + sim_error(r) + "\n");
    fflush(stdout);
    return code;
}

json channel_json(const char *command, const kob::channel_status &c, int exit)
{
    return {{"command", command},      {"ok", exit == EXIT_OK},  {"exit", exit},
            {"server", kob::channel_server_name(c.server)},
            {"pid", c.pid},            {"clients", c.clients},    {"owed", c.owed},
            {"sent", c.sent},          {"settled", c.settled}};
}

// channel status | channel reset: the exchange record, without loading the
// library (a reset is for a channel whose server has ended). A reset takes
// the access lock, as long as any call may hold it.
int run_channel(const request &req, int line)
{
    const uint32_t LOCK_MS = 5000;
    kob::channel_status c;
    std::string text;
    int code = EXIT_OK;
    bool settled = false;
    if (!req.channel_reset) {
        c = kob::read_channel_status();
        text = "channel: " + kob::channel_status_text(c);
    } else {
        kob::channel_reset_outcome o;
        if (!kob::reset_channel(LOCK_MS, &o)) {
            code = EXIT_CALL_FAILED;
            text = "channel reset: the access lock stayed held for 5 s: nothing was changed";
        } else {
            c = o.before;
            settled = o.settled;
            text = "channel reset: " + kob::channel_status_text(c);
            if (o.settled)
                text += ": settled, the next call is sent";
            else if (c.owed && c.server == kob::CHANNEL_OUR_SERVER)
                text += ": left, its server runs and answers it";
            else
                text += ": nothing to settle";
        }
    }
    if (req.json) {
        json j = channel_json(req.channel_reset ? "channel reset" : "channel status", c, code);
        if (req.channel_reset)
            j["settled"] = settled;
        print_json(j, line);
    } else if (line) {
        printf("%s\n", text.c_str());
    } else if (code == EXIT_OK) {
        printf("%s\n", text.c_str());
    } else {
        write_error("kobctl: " + text + "\n");
    }
    fflush(stdout);
    return code;
}

// One line of a batch at a time; "" and lines starting with # are skipped.
bool read_line(FILE *in, std::string &line)
{
    line.clear();
    char buf[4096];
    bool any = false;
    while (fgets(buf, sizeof buf, in)) {
        any = true;
        line += buf;
        if (!line.empty() && line.back() == '\n')
            break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return any;
}

int run_batch(session &s, const request &req)
{
    bool from_stdin = req.batch_file == "-";
    FILE *in = from_stdin ? stdin : fopen(kob::user_path(req.batch_file).c_str(), "r");
    if (!in) {
        std::string message = "batch: cannot read " + req.batch_file + ": " + strerror(errno);
        if (req.json)
            print_json(error_json("batch", "batch_input", message, EXIT_USAGE), 0);
        else
            write_error("kobctl: " + message + "\n");
        return EXIT_USAGE;
    }
    int worst = EXIT_OK;
    std::string text;
    for (int number = 1; read_line(in, text); number++) {
        if (number == 1 && text.rfind("\xef\xbb\xbf", 0) == 0)
            text.erase(0, 3);   // a UTF-8 byte order mark
        size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#')
            continue;
        std::vector<std::string> words;
        parsed p;
        if (!split_words(text, words, &p.error)) {
            p.req.json = req.json;
        } else {
            p = parse_command_line(words);
            p.req.json = p.req.json || req.json;
            if (p.ok && p.req.kind == CMD_BATCH) {
                p.ok = false;
                p.error = "batch: a batch cannot run another batch";
            }
        }
        int code = run(s, p, number);
        if (code > worst)
            worst = code;
        // A library that cannot be loaded fails every later line too. A
        // simulator that is not there (sim, also 3) may be started by a
        // later line that loads the library.
        if ((code == EXIT_NO_LIBRARY || code == EXIT_NO_SERVER) && !(p.ok && p.req.kind == CMD_SIM))
            break;
        // Nobody reads the results any more (`kobctl - < calls.txt | head`).
        if (output_lost())
            break;
    }
    if (!from_stdin)
        fclose(in);
    return worst;
}

int run(session &s, const parsed &p, int line)
{
    if (!p.ok) {
        usage_error(p, line);
        return EXIT_USAGE;
    }
    const request &r = p.req;
    switch (r.kind) {
    case CMD_HELP:
        fputs(r.help_text.c_str(), stdout);
        fflush(stdout);
        return EXIT_OK;
    case CMD_VERSION:
        return print_version(r.json, line);
    case CMD_BATCH:
        return run_batch(s, r);
    case CMD_SIM:
        return run_sim(s, r, line);
    case CMD_CHANNEL:
        return run_channel(r, line);
    case CMD_SETTINGS:
        return run_settings(s, r, line);   // reads its file before it loads the library
    case CMD_LOG:
        return run_log(r, line);
    default:
        break;
    }
    if (int failed = s.load(p.command, r.json, line))
        return failed;
    switch (r.kind) {
    case CMD_EXPORT: {
        kob::outcome c = s.bus().perform(r.call);
        if (r.json) {
            json j = call_json(c);
            s.add_server_note(j);
            print_json(j, line);
        } else {
            fputs((line ? call_line(c) + "\n" : call_text(c)).c_str(), stdout);
        }
        fflush(stdout);
        s.say_server_note();
        return exit_code_of(c);
    }
    case CMD_SCAN: return run_scan(s, r, line);
    case CMD_INFO: return run_info(s, r, line);
    case CMD_WATCH: return run_watch(s, r, line);
    default: return EXIT_OK;
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    session s;
    int code = run(s, parse_command_line(words), 0);
    fflush(stdout);
    return code;
}
