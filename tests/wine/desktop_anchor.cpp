// desktop_anchor.exe: holds the Wine prefix's desktop open, with the run's
// display, for as long as a run of Windows programs lasts. scripts/
// with-wine.sh starts it before anything else and ends it with the prefix.
//
// Wine starts the desktop process for the first program that needs a
// desktop, and the desktop takes that program's display. A test that runs a
// program without a display (so that the library's message box returns at
// once) would otherwise start a desktop that has none, and keep it for
// every later window of the run: message boxes would return at once and
// windows would not be made, in whichever test came next. Started first,
// with its standard handles on nothing, the anchor also keeps Wine's own
// background programs from taking over a test's output pipe.
//
//   desktop_anchor.exe READY_FILE   creates READY_FILE once its window exists
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    // A top-level window that is never shown: it ties this process to the
    // desktop, and nothing looks for it.
    HWND window = CreateWindowExA(0, "STATIC", "KOB desktop anchor", WS_POPUP, 0, 0, 1, 1, NULL, NULL,
                                  instance, NULL);
    if (!window)
        return 1;
    if (__argc > 1) {
        HANDLE ready = CreateFileA(__argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (ready == INVALID_HANDLE_VALUE)
            return 2;
        CloseHandle(ready);
    }
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0)
        DispatchMessageA(&msg);
    return 0;
}
