// The server skeleton over the request block (server.h).
#include "win32/server.h"

#include "kob/block.h"
#include "kob/exchange_record.h"

namespace kob {

namespace {

bool failed(std::string *error, const char *what, const char *name)
{
    if (error)
        *error = std::string("cannot ") + what + " " + name + " (error " + std::to_string(GetLastError()) + ")";
    return false;
}

// Created or opened: a Create call on a name that exists returns that
// object and says so through the last error.
void note_existing(server_objects &o, unsigned bit)
{
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        o.existed |= bit;
}

} // namespace

bool server_create(server_objects &o, const server_options &opt, std::string *error)
{
    if (opt.objects_delay_ms)
        Sleep(opt.objects_delay_ms);
    // NULL security attributes: the default security of the account.
    struct event_row {
        unsigned bit;
        HANDLE *slot;
        BOOL manual_reset;
        const char *name;
    };
    const event_row events[] = {
        {SERVER_REQUEST, &o.request, FALSE, KOB_NAME_REQUEST},
        {SERVER_ACKNOWLEDGE, &o.acknowledge, FALSE, KOB_NAME_ACKNOWLEDGE},
        {SERVER_STOP, &o.stop, TRUE, opt.stop_name},
    };
    bool ok = true;
    if (!(opt.omit & SERVER_LOCK)) {
        if ((o.lock = CreateMutexA(NULL, FALSE, KOB_NAME_LOCK)))
            note_existing(o, SERVER_LOCK);
        else
            ok = failed(error, "create or open", KOB_NAME_LOCK);
    }
    for (const event_row &e : events) {
        if (!ok || (opt.omit & e.bit & ~SERVER_STOP))
            continue;
        if ((*e.slot = CreateEventA(NULL, e.manual_reset, FALSE, e.name)))
            note_existing(o, e.name ? e.bit : 0);
        else
            ok = failed(error, "create or open", e.name ? e.name : "the stop event");
    }
    if (ok && !(opt.omit & SERVER_BLOCK)) {
        if ((o.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, opt.block_size,
                                            KOB_NAME_BLOCK)))
            note_existing(o, SERVER_BLOCK);
        else
            ok = failed(error, "create or open", KOB_NAME_BLOCK);
        if (ok && !(o.block = (uint8_t *)MapViewOfFile(o.mapping, FILE_MAP_WRITE, 0, 0, 0)))
            ok = failed(error, "map", KOB_NAME_BLOCK);
    }
    if (!ok)
        server_close(o);
    return ok;
}

bool server_announce(server_objects &o, bool set, uint32_t delay_ms, std::string *error)
{
    o.started = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, KOB_NAME_STARTED);
    if (o.started)
        o.existed |= SERVER_STARTED;
    else
        o.started = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_STARTED);
    if (!o.started)
        return failed(error, "open or create", KOB_NAME_STARTED);
    if (!set)
        return true;
    if (delay_ms)
        Sleep(delay_ms);
    SetEvent(o.started);
    return true;
}

serve_end server_serve(server_objects &o, server_handler &handler)
{
    // Without the request signal nothing can reach the server: it only
    // waits to be stopped.
    HANDLE waits[2] = {o.stop, o.request};
    DWORD count = o.request ? 2 : 1;
    for (;;) {
        DWORD w = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0)
            return SERVE_STOPPED;
        if (w != WAIT_OBJECT_0 + 1)
            return SERVE_WAIT_FAILED;
        server_action a = handler.handle(o.block);
        if (a.answer) {
            // A delay (up to minutes) still gives way to a stop.
            if (a.delay_ms) {
                if (!o.stop)
                    Sleep(a.delay_ms);
                else if (WaitForSingleObject(o.stop, a.delay_ms) == WAIT_OBJECT_0)
                    return SERVE_STOPPED;
            }
            handler.reply(o.block);
            if (o.acknowledge)
                SetEvent(o.acknowledge);
        }
        handler.done(a);
        if (a.stop)
            return SERVE_HANDLER;
    }
}

void server_stop(server_objects &o)
{
    if (o.stop)
        SetEvent(o.stop);
}

bool server_reset_channel(server_objects &o, uint32_t lock_timeout_ms, channel_reset *what)
{
    channel_reset r;
    if (o.lock) {
        DWORD w = WaitForSingleObject(o.lock, lock_timeout_ms);
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
            if (what)
                *what = r;
            return false;
        }
        r.locked = true;
        r.lock_abandoned = w == WAIT_ABANDONED;
    }
    if (o.request)
        r.request_was_set = WaitForSingleObject(o.request, 0) == WAIT_OBJECT_0;   // auto-reset: taken
    if (o.acknowledge)
        ResetEvent(o.acknowledge);
    // The library's own record: int32 fields, read and written under the lock.
    if (HANDLE m = OpenFileMappingA(FILE_MAP_WRITE, FALSE, KOB_NAME_EXCHANGE)) {
        if (void *view = MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, sizeof(exchange_state))) {
            volatile exchange_state *st = (volatile exchange_state *)view;
            r.owed_reply = st->owed != 0;
            st->owed = 0;
            st->stamped = 0;
            st->since_ms = 0;
            st->window_ms = 0;
            UnmapViewOfFile(view);
        }
        CloseHandle(m);
    }
    if (r.locked)
        ReleaseMutex(o.lock);
    if (what)
        *what = r;
    return true;
}

void server_close(server_objects &o)
{
    if (o.block)
        UnmapViewOfFile(o.block);
    HANDLE handles[] = {o.mapping, o.lock, o.request, o.acknowledge, o.started, o.stop};
    for (HANDLE h : handles)
        if (h)
            CloseHandle(h);
    o = server_objects();
}

} // namespace kob
