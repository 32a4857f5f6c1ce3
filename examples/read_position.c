/*
 * Reads the position of one Q4 device through the import library,
 * initialising the bus first when nobody has.
 *
 *   read_position [device]      (device 1 when none is given)
 *
 * Build with MinGW against the package (see Makefile):
 *   i686-w64-mingw32-gcc read_position.c -I../include -L../lib -lKOBDrv32
 * Run it with KOBDrv32.dll and KOBSrv32.EXE beside it or on the PATH: loading
 * the program loads the library, which starts the server when none runs.
 */
#include <stdio.h>
#include <stdlib.h>

#include "KOBDrv32.h"

static int report_failure(const char *call, int32_t status)
{
    char text[KOB_ERROR_TEXT_SIZE];
    GetLastErrorText(text);
    fprintf(stderr, "%s failed with status %d\n%s\n", call, (int)status, text);
    return 1;
}

int main(int argc, char **argv)
{
    int32_t device = argc > 1 ? (int32_t)atoi(argv[1]) : 1;
    int32_t position = 0;
    int32_t status;

    /* IsInitialized answers with its status: 1 initialised, 0 not. */
    if (IsInitialized() != 1) {
        status = InitializeKOB(1, 0);   /* server-defined: COM1, not analog */
        if (status != KOB_OK)
            return report_failure("InitializeKOB", status);
    }
    status = Q4GetPosition(device, &position);
    if (status != KOB_OK)
        return report_failure("Q4GetPosition", status);
    printf("Q4 device %d: position %d\n", (int)device, (int)position);
    return 0;
}
