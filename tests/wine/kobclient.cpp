// A second client process: loads the library from the given path, after an
// optional delay, optionally makes one call, and unloads it again.
//   kobclient DLL [DELAY_MS] [call]
// Exit code: 100 when the load failed; otherwise 0, or with "call" the
// status code of Q4GetPosition(0, ...).
#include "KOBDrv32.h"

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
    if (!lib)
        return 100;
    int32_t status = 0;
    if (argc > 3 && strcmp(argv[3], "call") == 0) {
        auto get_position = (decltype(&Q4GetPosition))(void *)GetProcAddress(lib, "Q4GetPosition");
        int32_t position = 0;
        status = get_position ? get_position(0, &position) : 98;
    }
    FreeLibrary(lib);
    return (int)status;
}
