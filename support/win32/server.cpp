// The server skeleton over the request block (server.h).
#include "win32/server.h"

#include "kob/block.h"
#include "kob/exchange_record.h"
#include "kob/server_identity.h"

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

// Creates or opens the exchange record and begins on it (identity, epoch,
// flags last; the ended server's unanswered request voided).
bool begin_record(server_objects &o, const server_options &opt, std::string *error)
{
    o.record_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, KOB_RECORD_SIZE,
                                          KOB_NAME_EXCHANGE);
    if (!o.record_mapping)
        return failed(error, "create or open", KOB_NAME_EXCHANGE);
    o.record = (shared_record *)MapViewOfFile(o.record_mapping, FILE_MAP_WRITE, 0, 0, 0);
    if (!o.record)
        return failed(error, "map", KOB_NAME_EXCHANGE);
    o.request_manual = opt.manual_reset_request && !(o.existed & SERVER_REQUEST);
    bool auto_reset = o.request && !o.request_manual &&
                      (!(o.existed & SERVER_REQUEST) || opt.adopts_own_objects);
    uint32_t pid, lo, hi;
    kob_own_identity(&pid, &lo, &hi);
    uint32_t flags = KOB_RECORD_KEEPS | (auto_reset ? KOB_RECORD_REQUEST_AUTO_RESET : 0);
    if (!kob_record_begin(o.record, pid, lo, hi, flags, &o.begun)) {
        // Another version's record: its clients are not this server's to
        // keep in step, and it is left as it is.
        o.record_other_version = true;
        UnmapViewOfFile((void *)o.record);
        o.record = nullptr;
        return true;
    }
    // A client still waiting for the voided request wakes and returns.
    if (o.begun.voided && o.acknowledge)
        SetEvent(o.acknowledge);
    return true;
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
        {SERVER_REQUEST, &o.request, opt.manual_reset_request ? TRUE : FALSE, KOB_NAME_REQUEST},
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
    o.answer = opt.answer;
    if (ok && opt.keeps_record)
        ok = begin_record(o, opt, error);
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

namespace {

// How long the loop that answers in one call waits for the next request in
// that call. Nothing ends that wait early (server.h says why), so a stop is
// seen between two requests, or once this has run out: it bounds how late a
// server that has just answered and then has nothing to do stops. A server
// that is kept busy never runs it out; one that runs it out waits on on.
const DWORD ONE_CALL_WAIT_MS = 250;

// The stop as a flag the loop reads between requests: a thread waits on
// the stop event and sets it (reading the event itself would be one more
// system call for every request).
struct stop_watch {
    HANDLE stop = NULL;          // the server's stop event
    HANDLE done = NULL;          // the loop has ended: the thread ends
    HANDLE thread = NULL;
    volatile LONG stopped = 0;
};

DWORD WINAPI watch_stop(void *p)
{
    stop_watch *s = (stop_watch *)p;
    HANDLE waits[2] = {s->done, s->stop};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
        InterlockedExchange(&s->stopped, 1);
    return 0;
}

// false when the thread cannot run: the loop then answers in two calls,
// which waits on the stop event itself.
bool watch_start(stop_watch &s, HANDLE stop)
{
    s.stop = stop;
    if (stop && (s.done = CreateEventA(NULL, TRUE, FALSE, NULL)) &&
        (s.thread = CreateThread(NULL, 0, watch_stop, &s, 0, NULL)))
        return true;
    if (s.done)
        CloseHandle(s.done);
    s.done = NULL;
    return false;
}

void watch_end(stop_watch &s)
{
    SetEvent(s.done);
    WaitForSingleObject(s.thread, INFINITE);
    CloseHandle(s.thread);
    CloseHandle(s.done);
}

enum next_wait { NEXT_REQUEST, NEXT_STOPPED, NEXT_FAILED };

// Sets the acknowledge signal when `acknowledge` says so, and waits for the
// next request: with a watch, in one call while requests come, else (and
// once that call's wait has run out) on the stop event and the request
// signal.
next_wait next_request(server_objects &o, const stop_watch *watch, bool acknowledge)
{
    acknowledge = acknowledge && o.acknowledge;
    if (acknowledge && watch && !watch->stopped) {
        DWORD w = SignalObjectAndWait(o.acknowledge, o.request, ONE_CALL_WAIT_MS, FALSE);
        if (w == WAIT_OBJECT_0)
            return NEXT_REQUEST;
        if (w != WAIT_TIMEOUT)
            return NEXT_FAILED;
    } else if (acknowledge) {
        SetEvent(o.acknowledge);
    }
    HANDLE waits[2] = {o.stop, o.request};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    return w == WAIT_OBJECT_0 ? NEXT_STOPPED : w == WAIT_OBJECT_0 + 1 ? NEXT_REQUEST : NEXT_FAILED;
}

// A delay (up to minutes) still gives way to a stop. true when stopped.
bool delay_stopped(server_objects &o, uint32_t ms)
{
    if (!o.stop) {
        Sleep(ms);
        return false;
    }
    return WaitForSingleObject(o.stop, ms) == WAIT_OBJECT_0;
}

serve_end serve_requests(server_objects &o, server_handler &handler, const stop_watch *watch)
{
    bool acknowledge = false;   // the last request's acknowledge signal is still to be set
    for (;;) {
        next_wait w = next_request(o, watch, acknowledge);
        acknowledge = false;
        if (w != NEXT_REQUEST)
            return w == NEXT_STOPPED ? SERVE_STOPPED : SERVE_WAIT_FAILED;
        if (o.request_manual)
            ResetEvent(o.request);
        uint32_t n = 0;
        kob_take take = o.record ? kob_record_take(o.record, &n) : KOB_TAKE_RUN;
        if (take == KOB_TAKE_SKIP) {
            handler.skipped(n);
            continue;
        }
        if (take == KOB_TAKE_VOID) {
            handler.voided(n);
            acknowledge = true;
            continue;
        }
        server_action a = handler.handle(o.block);
        if (a.answer && a.delay_ms && delay_stopped(o, a.delay_ms)) {
            // Stopped inside the delay: the request is voided, and its
            // waiter returns at once.
            if (o.record && n) {
                kob_record_void(o.record, n);
                if (o.acknowledge)
                    SetEvent(o.acknowledge);
            }
            return SERVE_STOPPED;
        }
        if (a.answer) {
            handler.reply(o.block);
            kob_record_answered(o.record, n);   // before the acknowledge signal
            acknowledge = true;
        } else if (o.record && n) {
            // Not answered: settled without a signal, so that its waiter's
            // time-out runs out and the next call finds the channel idle.
            kob_record_void(o.record, n);
        }
        handler.done(a);
        if (a.stop) {
            if (acknowledge && o.acknowledge)
                SetEvent(o.acknowledge);
            return SERVE_HANDLER;
        }
    }
}

} // namespace

serve_end server_serve(server_objects &o, server_handler &handler)
{
    // Without the request signal nothing can reach the server: it only
    // waits to be stopped.
    if (!o.request)
        return WaitForSingleObject(o.stop, INFINITE) == WAIT_OBJECT_0 ? SERVE_STOPPED : SERVE_WAIT_FAILED;
    stop_watch watch;
    bool one_call = o.answer == ANSWER_ONE_CALL && watch_start(watch, o.stop);
    serve_end end = serve_requests(o, handler, one_call ? &watch : nullptr);
    if (one_call)
        watch_end(watch);
    return end;
}

void server_stop(server_objects &o)
{
    if (o.stop)
        SetEvent(o.stop);
}

void server_close(server_objects &o)
{
    if (o.block)
        UnmapViewOfFile(o.block);
    if (o.record)
        UnmapViewOfFile((void *)o.record);
    HANDLE handles[] = {o.mapping, o.lock, o.request, o.acknowledge, o.started, o.stop, o.record_mapping};
    for (HANDLE h : handles)
        if (h)
            CloseHandle(h);
    o = server_objects();
}

} // namespace kob
