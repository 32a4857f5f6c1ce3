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
    ORDINAL_INITIALIZE_KOB = 2,
    ORDINAL_IS_INITIALIZED = 3,
    ORDINAL_Q4_GET_POSITION = 24
};

typedef int32_t (KOB_CALL *get_last_error_text_fn)(char *buffer);
typedef int32_t (KOB_CALL *initialize_kob_fn)(int32_t value1, int32_t value2);
typedef int32_t (KOB_CALL *is_initialized_fn)(void);
typedef int32_t (KOB_CALL *q4_get_position_fn)(int32_t device, int32_t *position);

struct kob_functions {
    get_last_error_text_fn get_last_error_text;
    initialize_kob_fn initialize_kob;
    is_initialized_fn is_initialized;
    q4_get_position_fn q4_get_position;
};

static FARPROC find(HMODULE library, int ordinal)
{
    FARPROC f = GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
    if (!f)
        fprintf(stderr, "%s has no function at ordinal %d\n", KOB_LIBRARY, ordinal);
    return f;
}

static int find_all(HMODULE library, struct kob_functions *f)
{
    f->get_last_error_text =
        (get_last_error_text_fn)(void *)find(library, ORDINAL_GET_LAST_ERROR_TEXT);
    f->initialize_kob = (initialize_kob_fn)(void *)find(library, ORDINAL_INITIALIZE_KOB);
    f->is_initialized = (is_initialized_fn)(void *)find(library, ORDINAL_IS_INITIALIZED);
    f->q4_get_position = (q4_get_position_fn)(void *)find(library, ORDINAL_Q4_GET_POSITION);
    return f->get_last_error_text && f->initialize_kob && f->is_initialized &&
           f->q4_get_position;
}

static int report_failure(const struct kob_functions *f, const char *call, int32_t status)
{
    char text[KOB_ERROR_TEXT_SIZE];
    f->get_last_error_text(text);
    fprintf(stderr, "%s failed with status %d\n%s\n", call, (int)status, text);
    return 1;
}

static int read_position(const struct kob_functions *f, int32_t device)
{
    int32_t position = 0;
    int32_t status;

    /* IsInitialized answers with its status: 1 initialised, 0 not. */
    if (f->is_initialized() != 1) {
        status = f->initialize_kob(1, 0);   /* server-defined: COM1, not analog */
        if (status != KOB_OK)
            return report_failure(f, "InitializeKOB", status);
    }
    status = f->q4_get_position(device, &position);
    if (status != KOB_OK)
        return report_failure(f, "Q4GetPosition", status);
    printf("Q4 device %d: position %d (ordinal %d of %s)\n", (int)device,
           (int)position, ORDINAL_Q4_GET_POSITION, KOB_LIBRARY);
    return 0;
}

int main(int argc, char **argv)
{
    int32_t device = argc > 1 ? (int32_t)atoi(argv[1]) : 1;
    struct kob_functions f;
    int exit_code = 1;

    /* Loading runs the library's attach step: it starts the server when
     * none runs, and registers this program with it. */
    HMODULE library = LoadLibraryA(KOB_LIBRARY);
    if (!library) {
        fprintf(stderr, "cannot load %s (error %lu)\n", KOB_LIBRARY,
                (unsigned long)GetLastError());
        return 1;
    }

    if (find_all(library, &f))
        exit_code = read_position(&f, device);

    /* Unloading unregisters this program; the server keeps running. */
    FreeLibrary(library);
    return exit_code;
}
