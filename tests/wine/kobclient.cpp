// A second client process: loads the library from the given path, after an
// optional delay, optionally makes one call, and unloads it again.
//   kobclient DLL [DELAY_MS] [call|closed]
// Exit code: 100 when the load failed (with "closed": 101 when it failed
// and the started signal still exists, which then only this process's
// failed load can hold); otherwise 0, or with "call" the status code of
// Q4GetPosition(0, ...).
#include "KOBDrv32.h"
#include "channel/block.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 99;
    if (argc > 2)
        Sleep((DWORD)strtoul(argv[2], NULL, 10));
    HMODULE lib = LoadLibraryA(argv[1]);
    const char *mode = argc > 3 ? argv[3] : "";
    if (!lib) {
        bool check = strcmp(mode, "closed") == 0;
        return check && OpenEventA(SYNCHRONIZE, FALSE, KOB_NAME_STARTED) ? 101 : 100;
    }
    int32_t status = 0;
    if (strcmp(mode, "call") == 0) {
        auto get_position = (decltype(&Q4GetPosition))(void *)GetProcAddress(lib, "Q4GetPosition");
        int32_t position = 0;
        status = get_position ? get_position(0, &position) : 98;
    }
    FreeLibrary(lib);
    return (int)status;
}
