// Entry point of the DLL: the load and unload notifications run the attach
// and detach steps; thread notifications touch nothing.
#include "link/link.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        return link_attach(module) ? TRUE : FALSE;
    if (reason == DLL_PROCESS_DETACH)
        link_detach(module);
    return TRUE;
}
