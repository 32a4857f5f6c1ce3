// The control channel's pipe server (control_win32.h).
#include "control_win32.h"

#include <string.h>

#include "control_reply.h"

namespace kobsim {

namespace {

// Set by control_start before the listener thread exists and read by every thread here without a
// lock. Only the pointer is kept, so the host, its state and its guard must outlive the threads.
control_host *g_host;
HANDLE g_listener;
HANDLE g_first;              // the first instance, created by control_start
HANDLE g_slot_free;          // auto reset: a client thread has ended
volatile LONG g_active;      // client threads running

// One instance of the pipe, with the account's default security (NULL
// attributes), for this machine's programs only. The first one must be
// new: a name some other program holds is not the simulator's channel.
HANDLE make_instance(bool first)
{
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    HANDLE h = CreateNamedPipeA(kob::CONTROL_PIPE_NAME, open, mode | PIPE_REJECT_REMOTE_CLIENTS, CONTROL_CLIENTS_MAX,
                                65536, 4096, 0, NULL);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)   // a system without the flag
        h = CreateNamedPipeA(kob::CONTROL_PIPE_NAME, open, mode, CONTROL_CLIENTS_MAX, 65536, 4096, 0, NULL);
    return h == INVALID_HANDLE_VALUE ? NULL : h;
}

enum io_end { IO_DONE, IO_TIMEOUT, IO_STOPPED, IO_FAILED };

// Finishes an overlapped operation within ms, unless the simulator stops.
io_end finish_io(HANDLE pipe, OVERLAPPED &ov, BOOL started, DWORD ms, DWORD *bytes)
{
    // An overlapped call that returns FALSE with ERROR_IO_PENDING is simply under way. The error
    // is read first, before another call can overwrite it.
    if (!started && GetLastError() != ERROR_IO_PENDING) return IO_FAILED;
    // When both handles are signalled the lower index is reported, so a stop wins over a finished
    // operation.
    HANDLE waits[2] = {g_host->stop, ov.hEvent};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, ms);
    if (w != WAIT_OBJECT_0 + 1) {
        CancelIo(pipe);
        // CancelIo only asks for the end. This waits for it, because the system may still write to
        // `ov` and the caller's buffer, which live on the caller's stack.
        GetOverlappedResult(pipe, &ov, bytes, TRUE);
        return w == WAIT_OBJECT_0 ? IO_STOPPED : IO_TIMEOUT;
    }
    if (!GetOverlappedResult(pipe, &ov, bytes, FALSE)) return GetLastError() == ERROR_MORE_DATA ? IO_DONE : IO_FAILED;
    return IO_DONE;
}

bool write_all(HANDLE pipe, HANDLE event, const std::string &text)
{
    // One deadline for the whole reply, so a client that takes it in small pieces gains no extra
    // time.
    DWORD deadline = GetTickCount() + CONTROL_WRITE_MS;
    for (size_t sent = 0; sent < text.size();) {
        OVERLAPPED ov = {};
        ov.hEvent = event;
        ResetEvent(event);
        DWORD n = 0, left = deadline - GetTickCount();
        // The signed difference survives the tick counter's wrap: started 256 ms before the wrap,
        // the deadline is tick 4744. 16 ms before the wrap 4760 ms are left; at tick 5000 the
        // result is -256 and the write ends.
        if ((int32_t)left <= 0) return false;
        BOOL started = WriteFile(pipe, text.data() + sent, (DWORD)(text.size() - sent), NULL, &ov);
        if (finish_io(pipe, ov, started, left, &n) != IO_DONE || n == 0) return false;
        sent += n;
    }
    return true;
}

// One request under the guard; a save's file is written after it.
std::string answer(const std::string &line)
{
    // The guard covers only the command itself. The outcome is a local object, so saving, tracing
    // and formatting it hold up no request.
    EnterCriticalSection(g_host->guard);
    control_outcome o = control_run(*g_host->state, line, g_host->now_ns());
    LeaveCriticalSection(g_host->guard);
    control_finish_save(o);
    if ((o.changed || !o.save_path.empty()) && g_host->traced) g_host->traced(line, o);
    return control_reply_line(o);
}

DWORD WINAPI serve_client(void *p)
{
    HANDLE pipe = (HANDLE)p;
    // Manual reset, as overlapped operations need. One event serves both reads and writes because
    // this thread has only one operation in flight at a time.
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    control_line_reader reader;
    DWORD partial_since = 0;
    bool open = event != NULL;
    while (open) {
        std::string line, reply;
        // One read may bring several requests, so all whole lines are answered, in order, before
        // the next read.
        for (control_line_reader::status s; open && (s = reader.next(line)) != control_line_reader::NONE;) {
            if (s == control_line_reader::LINE) reply = answer(line);
            else if (s == control_line_reader::TOO_LONG)
                reply = control_reply_line(control_refusal("the request is longer than " +
                                                           std::to_string(CONTROL_LINE_MAX) + " bytes"));
            else reply = control_reply_line(control_refusal("the request is not text (UTF-8 without control characters)"));
            open = write_all(pipe, event, reply);
        }
        if (!open) break;
        // A request begun must be finished in time; between requests the
        // connection may idle for longer.
        DWORD wait = CONTROL_IDLE_MS;
        if (reader.partial()) {
            DWORD spent = GetTickCount() - partial_since;
            // A request begun 1200 ms ago has 3800 ms left; one begun 6000 ms ago gets 0, not a
            // huge unsigned number.
            wait = spent < (DWORD)CONTROL_PARTIAL_MS ? CONTROL_PARTIAL_MS - spent : 0;
        }
        char buf[4096];
        OVERLAPPED ov = {};
        ov.hEvent = event;
        ResetEvent(event);
        DWORD n = 0;
        BOOL started = ReadFile(pipe, buf, sizeof buf, NULL, &ov);
        io_end end = finish_io(pipe, ov, started, wait, &n);
        if (end == IO_TIMEOUT && reader.partial())
            write_all(pipe, event, control_reply_line(control_refusal(
                                       "the request was not finished within " +
                                       std::to_string(CONTROL_PARTIAL_MS / 1000) + " s: connection closed")));
        if (end != IO_DONE || n == 0) break;
        // Taken before the feed and only when nothing was waiting, so later pieces of a request do
        // not extend its time: with pieces at 0, 2000 and 4000 ms, 1000 ms remain after the third.
        if (!reader.partial()) partial_since = GetTickCount();
        reader.feed(buf, n);
    }
    // Disconnecting discards what the client has not read yet, so the flush first waits until the
    // last reply is taken.
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    if (event) CloseHandle(event);
    // Counted down only after the pipe handle is closed, so that a listener seeing a lower count
    // can create a new instance.
    InterlockedDecrement(&g_active);
    SetEvent(g_slot_free);
    return 0;
}

DWORD WINAPI listen(void *)
{
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE pipe = g_first;
    g_first = NULL;
    while (event && WaitForSingleObject(g_host->stop, 0) == WAIT_TIMEOUT) {
        if (!pipe) {
            // The waiting instance counts towards the pipe's limit too: with a limit of 8, seven
            // clients leave room for one listener. Several ends may merge into one signal of the
            // event, so the count is read again after each wait.
            if (g_active >= CONTROL_CLIENTS_MAX) {
                HANDLE waits[2] = {g_host->stop, g_slot_free};
                WaitForMultipleObjects(2, waits, FALSE, 1000);
                continue;
            }
            if (!(pipe = make_instance(false))) {
                WaitForSingleObject(g_host->stop, 100);   // an instance still closing: again shortly
                continue;
            }
        }
        OVERLAPPED ov = {};
        ov.hEvent = event;
        ResetEvent(event);
        BOOL ok = ConnectNamedPipe(pipe, &ov);
        DWORD err = GetLastError();
        // A client may connect between the pipe's creation and this call. That is reported as a
        // failure with ERROR_PIPE_CONNECTED, yet it is a connection, and there is nothing to wait
        // for.
        bool connected = ok || err == ERROR_PIPE_CONNECTED;
        if (!connected && err == ERROR_IO_PENDING) {
            HANDLE waits[2] = {g_host->stop, event};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                CancelIo(pipe);
                break;
            }
            DWORD n;
            connected = GetOverlappedResult(pipe, &ov, &n, FALSE) != 0;
        }
        if (!connected) {   // the client went again before it was served
            CloseHandle(pipe);
            pipe = NULL;
            continue;
        }
        // Counted before the thread starts, since a short-lived client could otherwise count down
        // first. The thread owns the pipe from then on; if it cannot start, both steps are undone
        // here.
        InterlockedIncrement(&g_active);
        HANDLE t = CreateThread(NULL, 0, serve_client, pipe, 0, NULL);
        if (t) {
            CloseHandle(t);
        } else {
            InterlockedDecrement(&g_active);
            CloseHandle(pipe);
        }
        pipe = NULL;
    }
    if (pipe) CloseHandle(pipe);
    if (event) CloseHandle(event);
    return 0;
}

}  // namespace

bool control_start(control_host &host, std::string *error)
{
    g_host = &host;
    g_slot_free = CreateEventA(NULL, FALSE, FALSE, NULL);
    g_first = make_instance(true);
    if (!g_first) {
        DWORD err = GetLastError();
        if (error)
            *error = std::string("cannot create the control channel ") + kob::CONTROL_PIPE_NAME + " (error " +
                     std::to_string(err) + (err == ERROR_ACCESS_DENIED ? ": another program holds that name" : "") +
                     ")";
        return false;
    }
    g_listener = CreateThread(NULL, 0, listen, NULL, 0, NULL);
    if (!g_listener) {
        CloseHandle(g_first);
        g_first = NULL;
        if (error) *error = "cannot start the control channel's thread";
        return false;
    }
    return true;
}

void control_join()
{
    if (!g_listener) return;
    // The listener goes first, because it alone starts client threads. With up to 100 sleeps of 20
    // ms after it, the whole wait is about 4 s at most.
    WaitForSingleObject(g_listener, 2000);
    CloseHandle(g_listener);
    g_listener = NULL;
    // Client threads end at the stop event; a write in progress at most
    // after its time-out.
    for (int i = 0; i < 100 && g_active > 0; i++) Sleep(20);
}

}  // namespace kobsim
