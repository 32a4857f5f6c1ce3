// A client process for the simulator's end-to-end tests: loads the library
// and calls in a loop until the named event STOP is set (or two minutes have
// passed), then unloads it.
//   sim_loop_client DLL LOG STOP [mcommand]
// Each round sets a value on two devices and reads both back:
//   Q4SetPosition(1, n), NQ7SetPosition(5, 0, -n), Q4GetPosition(1), NQ7GetPosition(5, 0)
// and with "mcommand" also sends Mcommand(4 bytes of n, 4 back) to the echo
// device. The values differ, so a Get that took the reply of the exchange
// before it (the other Set's request word) reads the wrong one. A Get is made
// only after its Set returned 0 in the same round. A result of 3001 (a new
// simulator's bus is not initialised) is followed by InitializeKOB.
// LOG gets one line per call, written as it returns:
//   START_MS END_MS CALL STATUS VALUE EXPECTED
// (CALL: init, set, nqset, get, nqget, mcmd; VALUE and EXPECTED only for
// get, nqget and mcmd, whose value is the four echoed bytes as one word).
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "win32/library.h"

namespace {

FILE *g_log;

void note(ULONGLONG start, const char *call, int32_t status)
{
    fprintf(g_log, "%llu %llu %s %ld\n", start, GetTickCount64(), call, (long)status);
    fflush(g_log);
}

void note_value(ULONGLONG start, const char *call, int32_t status, int32_t value, int32_t expected)
{
    fprintf(g_log, "%llu %llu %s %ld %ld %ld\n", start, GetTickCount64(), call, (long)status, (long)value,
            (long)expected);
    fflush(g_log);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) return 99;
    bool mcommand = argc == 5 && strcmp(argv[4], "mcommand") == 0;
    g_log = fopen(argv[2], "w");
    HANDLE stop = CreateEventA(NULL, TRUE, FALSE, argv[3]);   // manual reset; opens the caller's
    kob::library lib;
    std::string error;
    if (!g_log || !stop) return 98;
    if (kob::load_library(argv[1], &lib, &error) != kob::LOAD_OK) {
        fprintf(g_log, "load failed: %s\n", error.c_str());
        return 97;
    }

    ULONGLONG t = GetTickCount64();
    note(t, "init", lib.InitializeKOB(1, 0));
    ULONGLONG begin = GetTickCount64();
    for (int32_t n = 1; WaitForSingleObject(stop, 0) == WAIT_TIMEOUT && GetTickCount64() - begin < 120000; n++) {
        bool again = false;
        t = GetTickCount64();
        int32_t set = lib.Q4SetPosition(1, n);
        note(t, "set", set);
        t = GetTickCount64();
        int32_t nq = lib.NQ7SetPosition(5, 0, -n);
        note(t, "nqset", nq);
        if (set == 0) {
            int32_t v = 0;
            t = GetTickCount64();
            int32_t got = lib.Q4GetPosition(1, &v);
            note_value(t, "get", got, v, n);
            again = again || got == 3001;
        }
        if (nq == 0) {
            int32_t v = 0;
            t = GetTickCount64();
            int32_t got = lib.NQ7GetPosition(5, 0, &v);
            note_value(t, "nqget", got, v, -n);
            again = again || got == 3001;
        }
        if (mcommand) {
            int32_t word = (int32_t)(0x5A000000u | ((uint32_t)n & 0xFFFFFFu)), echoed = 0;
            unsigned char cmd[4], reply[4] = {0, 0, 0, 0};
            memcpy(cmd, &word, 4);
            t = GetTickCount64();
            int32_t got = lib.Mcommand(cmd, 4, reply, 4);
            memcpy(&echoed, reply, 4);
            note_value(t, "mcmd", got, echoed, word);
            again = again || got == 3001;
        }
        if (set == 3001 || nq == 3001 || again) {
            t = GetTickCount64();
            note(t, "init", lib.InitializeKOB(1, 0));
        }
    }
    kob::unload_library(&lib);
    fclose(g_log);
    return 0;
}
