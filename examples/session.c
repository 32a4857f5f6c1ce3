/*
 * A session with the bus as an application makes one: initialise it, look
 * at every device, move a motor and read it back, pass a raw command, and
 * meet a failure. One line per call: the call, its status, what came back
 * and, on failure, the message.
 *
 *   session [device]      (the Q4 device to move: 1 when none is given)
 *
 * Record a session and replay it as the server (README.md, "Call log and
 * replay"):
 *   KOBDRV_LOG=session.log session            (against any server)
 *   KOBSrv32.EXE --replay session.log          (then, in another window:)
 *   session                                    (the same lines again)
 */
#include <stdio.h>
#include <stdlib.h>

#include "KOBDrv32.h"

static int failures;

/* The call's line; the message of the last failure after a status that
 * brings one. */
static void report(const char *call, int32_t status, int brings_text)
{
    char text[KOB_ERROR_TEXT_SIZE];
    const char *message = "";
    printf("%s = %d", call, (int)status);
    if (status != KOB_OK && brings_text) {
        GetLastErrorText(text);
        /* Past the banner's newline. */
        for (message = text; *message && *message != '\n'; message++)
            ;
        if (*message)
            message++;
        printf(" | %s", message);
        failures++;
    }
    printf("\n");
}

static void words(const int32_t *w, int n)
{
    int i;
    printf("  [");
    for (i = 0; i < n; i++)
        printf(i ? " %d" : "%d", (int)w[i]);
    printf("]\n");
}

int main(int argc, char **argv)
{
    int32_t device = argc > 1 ? (int32_t)atoi(argv[1]) : 1;
    int32_t count, i, value, info[8], all[4];
    unsigned char command[3] = {0x12, 0x34, 0x56}, reply[4];
    char call[64];
    int32_t status;

    status = InitializeKOB(1, 0);   /* server-defined: COM1, not analog */
    report("InitializeKOB(1, 0)", status, 1);
    count = GetNumberOfDevices();
    report("GetNumberOfDevices()", count, 0);
    for (i = 1; i <= count + 1; i++) {
        status = GetDeviceInfo(i, &info[0], &info[1], &info[2], &info[3]);
        sprintf(call, "GetDeviceInfo(%d)", (int)i);
        report(call, status, 1);
        if (status == KOB_OK)
            words(info, 4);
    }
    status = Q4GetMode(device, &value);
    sprintf(call, "Q4GetMode(%d)", (int)device);
    report(call, status, 1);
    status = Q4SetPosition(device, 500);
    sprintf(call, "Q4SetPosition(%d, 500)", (int)device);
    report(call, status, 1);
    status = Q4GetPosition(device, &value);
    sprintf(call, "Q4GetPosition(%d)", (int)device);
    report(call, status, 1);
    if (status == KOB_OK)
        words(&value, 1);
    status = NQ7GetAllPositions(5, &all[0], &all[1], &all[2], &all[3]);
    report("NQ7GetAllPositions(5)", status, 1);
    if (status == KOB_OK)
        words(all, 4);
    status = Mcommand(command, 3, reply, 4);
    report("Mcommand(12 34 56, 4)", status, 1);
    if (status == KOB_OK)
        printf("  [%02x %02x %02x %02x]\n", reply[0], reply[1], reply[2], reply[3]);
    status = NQ7GetPosition(5, 9, &value);   /* no channel 9: refused before anything is sent */
    report("NQ7GetPosition(5, 9)", status, 1);
    status = CloseKOB();
    report("CloseKOB()", status, 1);
    printf("%d call(s) failed\n", failures);
    return 0;
}
