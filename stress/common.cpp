// Helpers shared by the three roles: clock, options, report files.
#include "stress.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace stress {

args args::parse(int argc, char **argv, int first)
{
    args a;
    for (int i = first; i < argc; i++) {
        std::string w = argv[i];
        if (w.rfind("--", 0) != 0) {
            a.words.push_back(w);
            continue;
        }
        std::string key = w.substr(2), value = "1";
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        } else if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) {
            value = argv[++i];
        }
        a.kv[key] = value;
    }
    return a;
}

std::string args::get(const std::string &key, const std::string &def) const
{
    auto it = kv.find(key);
    return it == kv.end() ? def : it->second;
}

long args::num(const std::string &key, long def) const
{
    auto it = kv.find(key);
    return it == kv.end() ? def : strtol(it->second.c_str(), NULL, 0);
}

std::string exe_path()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    return std::string(path, n);
}

std::string exe_dir()
{
    std::string p = exe_path();
    return p.substr(0, p.find_last_of("\\/") + 1);
}

// Wine 8 answers GetProcessHandleCount with success and a count of 0, so a
// zero (never true on Windows: a process always holds handles) falls back to
// the system handle list, filtered by process id.
namespace {
typedef LONG(WINAPI *query_system_fn)(ULONG, PVOID, ULONG, PULONG);
struct system_handle_entry {
    ULONG pid;
    UCHAR type, flags;
    USHORT handle;
    PVOID object;
    ULONG access;
};
const ULONG SYSTEM_HANDLE_INFORMATION = 16;

long handles_from_system_list()
{
    query_system_fn query = (query_system_fn)(void *)GetProcAddress(
        GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
    if (!query)
        return -1;
    std::vector<char> buf(1 << 20);
    for (int tries = 0; tries < 6; tries++) {
        ULONG len = 0;
        LONG st = query(SYSTEM_HANDLE_INFORMATION, buf.data(), (ULONG)buf.size(), &len);
        if (st == 0) {
            ULONG n = *(const ULONG *)buf.data();
            const system_handle_entry *e =
                (const system_handle_entry *)(buf.data() + sizeof(ULONG_PTR));
            long mine = 0;
            for (ULONG i = 0; i < n; i++)
                if (e[i].pid == GetCurrentProcessId())
                    mine++;
            return mine;
        }
        buf.resize(buf.size() * 2);
    }
    return -1;
}
} // namespace

long process_handle_count()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
        return (long)count;
    return handles_from_system_list();
}

std::string stop_event_name(DWORD pid)
{
    return "KOBStressStop." + std::to_string(pid);
}

std::string ready_semaphore_name(DWORD pid)
{
    return "KOBStressReady." + std::to_string(pid);
}

std::string release_event_name(DWORD pid)
{
    return "KOBStressRelease." + std::to_string(pid);
}

std::string gate_event_name(DWORD pid)
{
    return "KOBStressGate." + std::to_string(pid);
}

void status_span::add(double start, double end)
{
    if (!count || start < first)
        first = start;
    if (!count || end > last)
        last = end;
    count++;
}

void status_span::merge(const status_span &o)
{
    if (!o.count)
        return;
    if (!count || o.first < first)
        first = o.first;
    if (!count || o.last > last)
        last = o.last;
    count += o.count;
}

namespace {
struct long_field {
    const char *key;
    long client_report::*field;
};
const long_field LONG_FIELDS[] = {
    {"calls", &client_report::calls},
    {"failures", &client_report::failures},
    {"mismatches", &client_report::mismatches},
    {"unexpected", &client_report::unexpected},
    {"slow", &client_report::slow},
    {"lock_timeouts", &client_report::lock_timeouts},
    {"lock_abandoned", &client_report::lock_abandoned},
    {"ack_timeouts", &client_report::ack_timeouts},
    {"hung_threads", &client_report::hung_threads},
    {"cycles", &client_report::cycles},
    {"checks", &client_report::checks},
    {"handles_before", &client_report::handles_before},
    {"handles_after", &client_report::handles_after},
    {"load_failed", &client_report::load_failed},
    {"events_dropped", &client_report::events_dropped},
    {"clean_tail", &client_report::clean_tail},
};
} // namespace

bool client_report::write(const std::string &path) const
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    for (const long_field &lf : LONG_FIELDS)
        fprintf(f, "%s %ld\n", lf.key, this->*lf.field);
    fprintf(f, "slowest_ms %.3f\nload_ms %.3f\n", slowest_ms, load_ms);
    for (const auto &st : statuses)
        fprintf(f, "status %ld %ld %.3f %.3f\n", (long)st.first, st.second.count, st.second.first,
                st.second.last);
    for (const event &e : events)
        fprintf(f, "event %s %.3f %.3f %ld %s\n", e.kind.c_str(), e.start, e.end,
                (long)e.status, e.detail.c_str());
    fprintf(f, "end 1\n");
    return fclose(f) == 0;
}

bool client_report::read(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char line[512];
    bool complete = false;
    while (fgets(line, sizeof line, f)) {
        char key[64] = {};
        if (sscanf(line, "%63s", key) != 1)
            continue;
        const char *rest = line + strlen(key);
        if (!strcmp(key, "event")) {
            event e;
            char kind[32] = {};
            long st = 0;
            int used = 0;
            if (sscanf(rest, "%31s %lf %lf %ld %n", kind, &e.start, &e.end, &st, &used) >= 4) {
                e.kind = kind;
                e.status = (int32_t)st;
                e.detail = std::string(rest + used);
                while (!e.detail.empty() && (e.detail.back() == '\n' || e.detail.back() == '\r'))
                    e.detail.pop_back();
                events.push_back(e);
            }
            continue;
        }
        if (!strcmp(key, "status")) {
            long code = 0, count = 0;
            status_span sp;
            if (sscanf(rest, "%ld %ld %lf %lf", &code, &count, &sp.first, &sp.last) == 4) {
                sp.count = count;
                statuses[(int32_t)code].merge(sp);
            }
            continue;
        }
        double v = strtod(rest, NULL);
        if (!strcmp(key, "slowest_ms"))
            slowest_ms = v;
        else if (!strcmp(key, "load_ms"))
            load_ms = v;
        else if (!strcmp(key, "end"))
            complete = true;
        else
            for (const long_field &lf : LONG_FIELDS)
                if (!strcmp(key, lf.key))
                    this->*lf.field = (long)v;
    }
    fclose(f);
    return complete;
}

} // namespace stress
