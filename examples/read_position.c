/*
 * Reads the position of one Q4 device through the import library.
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

int main(int argc, char **argv)
{
    int32_t device = argc > 1 ? (int32_t)atoi(argv[1]) : 1;
    int32_t position = 0;
    int32_t status = Q4GetPosition(device, &position);

    if (status != KOB_OK) {
        char text[KOB_ERROR_TEXT_SIZE];
        GetLastErrorText(text);
        fprintf(stderr, "Q4GetPosition(%d) failed with status %d\n%s\n",
                (int)device, (int)status, text);
        return 1;
    }
    printf("Q4 device %d: position %d\n", (int)device, (int)position);
    return 0;
}
