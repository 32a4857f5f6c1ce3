// The message-box watcher (box_watch.h).
#include "box_watch.h"

#include "win32/process.h"

#include <windows.h>

#include <algorithm>

namespace harness {
namespace {

struct box_watch {
    HANDLE thread = NULL, running = NULL;
    volatile LONG stop = 0;
    std::vector<std::string> titles;
    std::vector<box_seen> seen;
    std::vector<HWND> open_boxes;   // found and dismissed, maybe not gone yet
};

box_watch watch;

std::string without_cr(const char *text)
{
    std::string s;
    for (const char *p = text; *p; p++)
        if (!(p[0] == '\r' && p[1] == '\n'))
            s += *p;
    return s;
}

// One look for each title. A box stays findable until it has processed the
// dismissal, so a window already dismissed is not counted again; once it is
// gone its handle may come back as a new box.
void poll_boxes()
{
    auto &open = watch.open_boxes;
    open.erase(std::remove_if(open.begin(), open.end(), [](HWND h) { return !IsWindow(h); }),
               open.end());
    for (const std::string &title : watch.titles) {
        HWND h = FindWindowA(NULL, title.c_str());
        if (!h || std::find(open.begin(), open.end(), h) != open.end())
            continue;
        char text[1024] = "";
        GetDlgItemTextA(h, 0xFFFF, text, sizeof text);
        if (!text[0])
            continue;   // not filled in yet: look again on the next round
        watch.seen.push_back({title, without_cr(text), kob::now_ms()});
        open.push_back(h);
        PostMessageA(h, WM_COMMAND, IDOK, 0);
    }
}

DWORD WINAPI watch_thread(void *)
{
    SetEvent(watch.running);
    while (!watch.stop) {
        poll_boxes();
        Sleep(20);
    }
    return 0;
}

} // namespace

void box_watch_start(const std::vector<std::string> &titles)
{
    box_watch_stop();
    watch.titles = titles;
    watch.stop = 0;
    watch.running = CreateEventA(NULL, TRUE, FALSE, NULL);
    watch.thread = CreateThread(NULL, 0, watch_thread, NULL, 0, NULL);
    // The thread must be running before a load starts: a thread that
    // starts later needs the loader lock, which the loading thread holds
    // while its box is up.
    if (watch.thread)
        WaitForSingleObject(watch.running, 10000);
}

std::vector<box_seen> box_watch_stop()
{
    if (watch.thread) {
        InterlockedExchange(&watch.stop, 1);
        WaitForSingleObject(watch.thread, 10000);
        CloseHandle(watch.thread);
        watch.thread = NULL;
    }
    if (watch.running)
        CloseHandle(watch.running);
    watch.running = NULL;
    std::vector<box_seen> seen;
    seen.swap(watch.seen);
    watch.open_boxes.clear();
    return seen;
}

bool have_display()
{
    char buf[256];
    DWORD n = GetEnvironmentVariableA("DISPLAY", buf, sizeof buf);
    return n > 0 && n < sizeof buf;
}

} // namespace harness
