/*
 * Loads the library at run time and finds its functions by ordinal, the way
 * a program does that must start without the library being present.
 *
 *   load_by_ordinal [device]    (device 1 when none is given)
 *
 * Needs no import library: only the header, for the status codes and sizes.
 *   i686-w64-mingw32-gcc load_by_ordinal.c -I../include
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "KOBDrv32.h"

#ifdef _WIN64
#define KOB_LIBRARY "KOBDrv64.dll"
#else
#define KOB_LIBRARY "KOBDrv32.dll"
#endif

/* The ordinals are fixed: see the comment of each function in KOBDrv32.h. */
enum {
    ORDINAL_GET_LAST_ERROR_TEXT = 1,
    ORDINAL_Q4_GET_POSITION = 24
};

typedef int32_t (KOB_CALL *get_last_error_text_fn)(char *buffer);
typedef int32_t (KOB_CALL *q4_get_position_fn)(int32_t device, int32_t *position);

static FARPROC find(HMODULE library, int ordinal)
{
    FARPROC f = GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
    if (!f)
        fprintf(stderr, "%s has no function at ordinal %d\n", KOB_LIBRARY, ordinal);
    return f;
}

int main(int argc, char **argv)
{
    int32_t device = argc > 1 ? (int32_t)atoi(argv[1]) : 1;
    int32_t position = 0;
    int32_t status;
    int exit_code = 1;

    /* Loading runs the library's attach step: it starts the server when
     * none runs, and registers this program with it. */
    HMODULE library = LoadLibraryA(KOB_LIBRARY);
    if (!library) {
        fprintf(stderr, "cannot load %s (error %lu)\n", KOB_LIBRARY,
                (unsigned long)GetLastError());
        return 1;
    }

    get_last_error_text_fn get_last_error_text =
        (get_last_error_text_fn)(void *)find(library, ORDINAL_GET_LAST_ERROR_TEXT);
    q4_get_position_fn q4_get_position =
        (q4_get_position_fn)(void *)find(library, ORDINAL_Q4_GET_POSITION);
    if (get_last_error_text && q4_get_position) {
        status = q4_get_position(device, &position);
        if (status == KOB_OK) {
            printf("Q4 device %d: position %d (ordinal %d of %s)\n", (int)device,
                   (int)position, ORDINAL_Q4_GET_POSITION, KOB_LIBRARY);
            exit_code = 0;
        } else {
            char text[KOB_ERROR_TEXT_SIZE];
            get_last_error_text(text);
            fprintf(stderr, "Q4GetPosition(%d) failed with status %d\n%s\n",
                    (int)device, (int)status, text);
        }
    }

    /* Unloading unregisters this program; the server keeps running. */
    FreeLibrary(library);
    return exit_code;
}
