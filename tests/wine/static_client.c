/*
 * A console program linked with the library's import library: the library
 * loads when the process starts, before main. It never uses the window
 * system itself, so whether that is loaded tells whether the library
 * loaded it.
 *   static_client
 * Exit code: 0 when the window system is not loaded, 96 when it is. When
 * the library's load fails, the process does not start at all and the
 * system gives the exit code.
 */
#include <windows.h>

#include "KOBDrv32.h"

int main(void)
{
    char text[KOB_ERROR_TEXT_SIZE];
    GetLastErrorText(text);   /* a use of the library, so that it is imported */
    return GetModuleHandleA("user32.dll") ? 96 : 0;
}
