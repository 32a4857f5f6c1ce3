// A client process for the adoption test: loads the library and calls in a
// loop until the named event STOP is set (or a minute has passed), then
// unloads it.
//   sim_loop_client DLL LOG STOP
// Each round sets a value on two devices and reads both back:
//   Q4SetPosition(1, n), NQ7SetPosition(5, 0, -n), Q4GetPosition(1), NQ7GetPosition(5, 0)
// The two values differ, so a Get that took the reply of the exchange before
// it (the other Set's request word) reads the wrong one. A Get is made only
// after its Set returned 0 in the same round. A result of 3001 (a new
// simulator's bus is not initialised) is followed by InitializeKOB.
// LOG gets one line per call, written as it returns:
//   TICK_MS CALL STATUS VALUE EXPECTED
// (CALL: init, set, nqset, get, nqget; VALUE and EXPECTED only for a Get).
#include "KOBDrv32.h"

#include <windows.h>
#include <stdio.h>

namespace {

template <class F> F bind(HMODULE m, const char *name) { return (F)(void *)GetProcAddress(m, name); }

FILE *g_log;

void note(const char *call, int32_t status)
{
    fprintf(g_log, "%llu %s %ld\n", (unsigned long long)GetTickCount64(), call, (long)status);
    fflush(g_log);
}

void note_get(const char *call, int32_t status, int32_t value, int32_t expected)
{
    fprintf(g_log, "%llu %s %ld %ld %ld\n", (unsigned long long)GetTickCount64(), call, (long)status, (long)value,
            (long)expected);
    fflush(g_log);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) return 99;
    g_log = fopen(argv[2], "w");
    HANDLE stop = CreateEventA(NULL, TRUE, FALSE, argv[3]);   // manual reset; opens the caller's
    HMODULE lib = LoadLibraryA(argv[1]);
    if (!g_log || !stop || !lib) return 98;
    auto init = bind<decltype(&InitializeKOB)>(lib, "InitializeKOB");
    auto q4set = bind<decltype(&Q4SetPosition)>(lib, "Q4SetPosition");
    auto q4get = bind<decltype(&Q4GetPosition)>(lib, "Q4GetPosition");
    auto nqset = bind<decltype(&NQ7SetPosition)>(lib, "NQ7SetPosition");
    auto nqget = bind<decltype(&NQ7GetPosition)>(lib, "NQ7GetPosition");
    if (!init || !q4set || !q4get || !nqset || !nqget) return 97;

    note("init", init(1, 0));
    ULONGLONG start = GetTickCount64();
    for (int32_t n = 1; WaitForSingleObject(stop, 0) == WAIT_TIMEOUT && GetTickCount64() - start < 60000; n++) {
        int32_t set = q4set(1, n);
        note("set", set);
        int32_t nq = nqset(5, 0, -n);
        note("nqset", nq);
        if (set == 0) {
            int32_t v = 0;
            int32_t got = q4get(1, &v);
            note_get("get", got, v, n);
        }
        if (nq == 0) {
            int32_t v = 0;
            int32_t got = nqget(5, 0, &v);
            note_get("nqget", got, v, -n);
        }
        if (set == 3001 || nq == 3001) note("init", init(1, 0));
    }
    FreeLibrary(lib);
    fclose(g_log);
    return 0;
}
