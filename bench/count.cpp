// kobbench count: exchanges of each variant between two markers, for a
// count of wineserver requests from a wineserver started with
// WINEDEBUG=+server, which traces every request with the id of the thread
// that made it (bench/count_requests.py reads the trace). A marker is an
// open of an event that does not exist: one request whose trace line
// carries its name, which says what ran between the two markers, how many
// exchanges, and which thread is the server's:
//   KOBBenchCount.begin.PATH.VARIANT.CALLS.SERVER_THREAD
//   KOBBenchCount.end.PATH.VARIANT.CALLS.SERVER_THREAD
// The counts are of the system's own work, the same on every run.
#include "kobbench.h"

#include "win32/process.h"

namespace {

const char *const VARIANT_KEYS[VARIANTS] = {"bare", "bare_one_call", "library"};
const int WARM_UP_CALLS = 20;
// Before each marker: time for the server to make the wait that ends its
// last answer, so that every answer's two requests fall on one side of it.
// Spent spinning on the performance counter, which makes no request (a
// Sleep would be one, inside the counted stretch).
const double SETTLE_MS = 100;

void settle()
{
    for (double t0 = kob::now_ms(); kob::now_ms() - t0 < SETTLE_MS;)
        YieldProcessor();
}

void marker(const char *what, size_t path, int v, int calls, DWORD server_thread)
{
    char name[128];
    snprintf(name, sizeof name, "KOBBenchCount.%s.%u.%s.%d.%04lx", what, (unsigned)path, VARIANT_KEYS[v], calls,
             (unsigned long)server_thread);
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (h)
        CloseHandle(h);
}

int32_t exchange(variant v, const kob::library &lib, const bare_link &l, const bare_request &q, bare_buffers *b)
{
    if (v == LIBRARY)
        return lib.Q4GetPosition(q.word4, &b->words[0]);
    return bare_exchange(&l, &q, b, v == BARE_ONE_CALL);
}

bool count_path(const options &o, size_t index, const answer_path &p, FILE *f)
{
    server_process srv;
    if (!server_start(kob::program_folder(), KOB_SERVER_PROGRAM, p.server_args, &srv)) {
        fprintf(stderr, "kobbench: cannot start the server %s %s\n", KOB_SERVER_PROGRAM, p.server_args);
        server_stop(&srv);
        return false;
    }
    bare_link link;
    kob::library lib;
    std::string error;
    bool ok = bare_open(&link) && kob::load_library(library_path(), &lib, &error) == kob::LOAD_OK &&
              lib.InitializeKOB(1, 0) == 0;
    if (!ok)
        fprintf(stderr, "kobbench: cannot reach the server: %s\n", error.c_str());
    const bare_request q4 = bare_request_for(*kob::export_named("Q4GetPosition"), o.device);
    bare_buffers buf;
    for (int v = 0; ok && v < VARIANTS; v++) {
        int failures = 0;
        for (int i = 0; i < WARM_UP_CALLS; i++)
            exchange((variant)v, lib, link, q4, &buf);
        settle();
        marker("begin", index, v, o.count_calls, srv.main_thread);
        for (int i = 0; i < o.count_calls; i++)
            failures += exchange((variant)v, lib, link, q4, &buf) != 0;
        settle();
        marker("end", index, v, o.count_calls, srv.main_thread);
        if (failures) {
            fprintf(stderr, "kobbench: %d of the %s exchanges failed\n", failures, VARIANT_KEYS[v]);
            ok = false;
        }
    }
    kob::unload_library(&lib);
    bare_close(&link);
    server_stop(&srv);
    fprintf(f, "%s    {\"index\": %u, \"name\": \"%s\", \"description\": \"%s\"}", index ? ",\n" : "",
            (unsigned)index, p.name, p.description);
    return ok;
}

} // namespace

int count_main(const options &o)
{
    FILE *f = o.out.empty() ? stdout : fopen(o.out.c_str(), "w");
    if (!f) {
        fprintf(stderr, "kobbench: cannot write %s\n", o.out.c_str());
        return 1;
    }
    fprintf(f, "{\n  \"calls\": %d,\n  \"paths\": [\n", o.count_calls);
    bool ok = true;
    for (size_t i = 0; i < answer_paths().size(); i++)
        ok = count_path(o, i, answer_paths()[i], f) && ok;
    fprintf(f, "\n  ]\n}\n");
    if (f != stdout)
        fclose(f);
    return ok ? 0 : 1;
}
