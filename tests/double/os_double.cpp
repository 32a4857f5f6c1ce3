// Test double of the OS seam (see os_double.h).
#include "os_double.h"
#include "kob/block.h"
#include "kob/exchange_record.h"

#include <string.h>

#include <atomic>

namespace dbl {

// Implements the os_* calls in memory: s holds the named objects, the request block, the clock and
// the call record, while fs holds the log's files and shared memory. Setting or waiting on an
// event goes to the scripted hooks in s or, while a model is installed, to a simulated server that
// runs inside the caller's own call and moves s.ticks from step to step. Handles are plain numbers
// in separate ranges, and the log's ranges are tried before the named objects. fs is guarded by
// its mutex; s and the model have no lock. reset() must run first, because no named object exists
// until then.
state s;
file_system fs;

// File handles and shared memory of the log's world (below);
// is_file_handle, close_file and log_mapping_close are called with fs.m held.
bool is_file_handle(os_handle h);
void close_file(os_handle h);
os_handle log_mapping(const char *name, uint32_t size, bool *created);
void *log_view(os_handle h);
bool log_unmap(void *view);
bool log_mapping_close(os_handle h);

static model g_model;
static bool g_model_on;
// Identities of model servers that have ended.
struct identity { uint32_t pid, lo, hi; };
static std::vector<identity> g_dead;

// Indexed by object, so the order must follow the enum. Slot 0 stands for NONE, and by_name starts
// its search at 1 to pass over it.
static const char *const names[OBJECT_COUNT] = {
    "", KOB_NAME_STARTED, KOB_NAME_BLOCK, KOB_NAME_LOCK, KOB_NAME_REQUEST, KOB_NAME_ACKNOWLEDGE,
    KOB_NAME_EXCHANGE};

// Takes fs.m through fs_reset, so the caller must not hold it.
void reset()
{
    fs_reset();
    g_model_on = false;
    g_model = model();
    g_dead.clear();
    // state() is value-initialized, so members without a default, such as block and ticks, become
    // zero and the hooks become empty.
    s = state();
    for (int i = 1; i < OBJECT_COUNT; i++)
        s.exists[i] = i != EXCHANGE;   // the server's objects; the library makes its own
}

const unsigned char *block_as_left()
{
    return s.released_block ? s.left_block : s.block;
}

// NONE as obj means calls on whatever object, not just those recorded against NONE.
int count(const std::string &op, object obj)
{
    int n = 0;
    for (const call &c : s.calls)
        if (c.op == op && (obj == NONE || c.obj == obj))
            n++;
    return n;
}

// A handle is 0x1000 plus the object's number, so REQUEST (4) is 0x1004. of() turns it back and
// answers NONE for a number outside the table.
os_handle handle_of(object o)
{
    return (os_handle)(uintptr_t)(0x1000 + (int)o);
}

object of(os_handle h)
{
    uintptr_t v = (uintptr_t)h;
    if (v > 0x1000 && v < 0x1000 + OBJECT_COUNT)
        return (object)(v - 0x1000);
    return NONE;
}

static object by_name(const char *name)
{
    for (int i = 1; i < OBJECT_COUNT; i++)
        if (strcmp(names[i], name) == 0)
            return (object)i;
    return NONE;
}

// Counts the call even when no record is kept. The result starts as 0; os_wait fills it in
// afterwards through calls.back().
static void record(const char *op, object o, uint32_t arg = 0)
{
    s.os_calls++;
    if (!s.record_calls)
        return;
    s.calls.push_back(call{op, o, arg, 0});
}

// true when this fallible call is the one scripted to fail.
static bool fails()
{
    // Counts the call as it tests it. The first call is number 1, so a fail_at of 0 never matches.
    return ++s.fallible_calls == s.fail_at;
}

static os_handle open_named(const char *op, const char *name, uint32_t arg)
{
    object o = by_name(name);
    record(op, o, arg);
    // fails() comes first so that the call is counted even when the object is missing; otherwise
    // the n-th call would shift with the set of existing objects.
    if (fails() || o == NONE || !s.exists[o])
        return nullptr;
    s.open[o]++;
    return handle_of(o);
}


exchange_record &record()
{
    return *(exchange_record *)s.exchange;
}

model *model_now()
{
    return g_model_on ? &g_model : nullptr;
}

// Clears *found first, so a server that keeps no record reports a blank start. When beginning
// voids a request left in the record, the acknowledge signal is set, just as server_take does for
// a void.
static void begin_server(model &m, kob_record_start *found)
{
    *found = kob_record_start();
    if (!m.keeps)
        return;
    uint32_t flags = KOB_RECORD_KEEPS | (m.request_auto_reset ? KOB_RECORD_REQUEST_AUTO_RESET : 0);
    if (kob_record_begin(&record(), m.pid, m.created_lo, m.created_hi, flags, found) && found->voided) {
        m.ack_set = true;
        m.acks++;
    }
}

static void server_step();

// Returns a reference to the one global model. A takeover assigns into the same object, so the
// reference stays usable and then shows the new server.
model &model_install(bool keeps, bool request_auto_reset)
{
    g_model = model();
    g_model.keeps = keeps;
    g_model.request_auto_reset = request_auto_reset;
    g_model_on = true;
    s.scramble_on_release = false;   // a server may still be working after a release
    s.exists[EXCHANGE] = true;       // the server holds the record too
    // The server's own handle keeps the record alive: when a client closes its handle the count
    // goes from 2 to 1, and os_close does not wipe the bytes.
    s.open[EXCHANGE]++;
    kob_record_start found;
    begin_server(g_model, &found);
    return g_model;
}

void model_remove()
{
    if (!g_model_on)
        return;
    g_model_on = false;
    s.open[EXCHANGE]--;
}

// Puts the identity on the list os_process_gone searches. The events keep their state, so a
// request signal not yet taken waits for the next server.
void model_kill()
{
    g_model.alive = false;
    g_model.busy = false;
    g_model.woken = false;
    g_dead.push_back({g_model.pid, g_model.created_lo, g_model.created_hi});
}

// Carries over the events, the counters and the timed actions; delays, take_lag_ms and resume_at
// go back to their defaults. The new identity differs from the old in both pid and created_lo
// (4242 and 11 become 4243 and 12), so only the old one is reported as gone.
kob_record_start model_takeover(bool keeps)
{
    // A copy, because m = model() below wipes the object the old values would be read from.
    model old = g_model;
    if (old.alive)
        model_kill();
    model &m = g_model;
    m = model();
    m.keeps = keeps;
    m.request_auto_reset = old.request_auto_reset;
    m.pid = old.pid + 1;
    m.created_lo = old.created_lo + 1;
    m.created_hi = old.created_hi;
    // The events are kernel objects the clients hold: they outlive the server.
    m.request_set = old.request_set;
    m.ack_set = old.ack_set;
    m.started_set = true;   // every server sets it once when it starts
    m.runs = old.runs;
    m.violations = old.violations;
    m.skips = old.skips;
    m.voids = old.voids;
    m.acks = old.acks;
    m.at = old.at;
    kob_record_start found;
    begin_server(m, &found);
    // A request signal left set by a client is taken within this call, since the fresh model has
    // no take lag and no resume time.
    server_step();
    return found;
}

// Decides what to do with a consumed request signal. A skip ends without an acknowledge, a void
// acknowledges without running anything, and a run starts the work. A server that keeps no record
// always runs, with sequence 0.
static void server_take()
{
    model &m = g_model;
    uint32_t n = 0;
    if (m.keeps) {
        switch (kob_record_take(&record(), &n)) {
        case KOB_TAKE_SKIP:
            m.skips++;
            return;
        case KOB_TAKE_VOID:
            m.voids++;
            m.acks++;
            m.ack_set = true;
            return;
        case KOB_TAKE_RUN:
            break;
        }
    }
    int32_t code = kob_block_word(s.block, KOB_OFF_CODE);
    int32_t word4 = kob_block_word(s.block, KOB_OFF_WORD4);
    // server_complete writes 0 to this word, so a zero here means the block still holds a reply.
    // The violation is noted and the run goes on.
    if (code == 0)
        m.violations.push_back("ran a block that holds a reply, not a request (sequence " + std::to_string(n) + ")");
    // Snapshot for server_complete, which compares it with the block to catch a write made while
    // the server was working.
    memcpy(m.taken_block, s.block, sizeof m.taken_block);
    m.runs.push_back({n, code, word4});
    uint32_t delay = m.delay_ms;
    if (!m.delays.empty()) {
        delay = m.delays.front();
        m.delays.pop_front();
    }
    // A dropped request is already in runs, but the server does not become busy, so it can take
    // the next one and this one gets no reply.
    if (delay == model::DROP)
        return;
    m.busy = true;
    m.running = n;
    // NEVER is stored as it is, not added to the clock: at tick 10 the sum would wrap to 9, which
    // is already past, and the request would complete at once.
    m.done_at = delay == model::NEVER ? model::NEVER : s.ticks + delay;
}

// Compares the block before writing the reply into it, since the reply itself would otherwise
// count as a change. The reply comes from the snapshot: a word of 7 at offset 4 is answered with
// 100007.
static void server_complete()
{
    model &m = g_model;
    if (memcmp(m.taken_block, s.block, sizeof m.taken_block) != 0)
        m.violations.push_back("the block was written while the server worked on sequence " +
                               std::to_string(m.running));
    int32_t word4 = kob_block_word(m.taken_block, KOB_OFF_WORD4);
    kob_block_set_word(s.block, KOB_OFF_CODE, 0);
    kob_block_set_word(s.block, KOB_OFF_REPLY_WORDS, model::reply_for(word4));
    if (m.keeps)
        kob_record_answered(&record(), m.running);
    m.busy = false;
    m.ack_set = true;
    m.acks++;
}

// Everything the server does up to the clock's present.
static bool run_due_action()
{
    model &m = g_model;
    for (size_t i = 0; i < m.at.size(); i++)
        if (m.at[i].first <= s.ticks) {
            std::function<void()> f = m.at[i].second;
            // Removed before it runs, because f may call model_takeover, which copies this list
            // and steps the server again; an entry still listed would run a second time.
            m.at.erase(m.at.begin() + (long)i);
            f();   // may replace the model (a takeover)
            return true;
        }
    return false;
}

// Repeats until nothing is due at the present tick. Timed actions go first, so a kill due at the
// same tick as a completion wins, and they run even with a dead server, so a planned takeover can
// still happen. A request set while the server is busy stays pending until it completes.
static void server_step()
{
    model &m = g_model;
    for (;;) {
        if (!g_model_on)
            return;
        if (run_due_action())
            continue;
        if (!m.alive)
            return;
        if (m.woken && m.take_at <= s.ticks) {
            m.woken = false;
            server_take();
        } else if (m.busy && m.done_at != model::NEVER && m.done_at <= s.ticks) {
            server_complete();
        } else if (!m.busy && !m.woken && m.request_set && m.resume_at <= s.ticks) {
            m.request_set = false;   // auto-reset: the wake takes it; manual: the server resets it
            // With a lag, the setting is consumed now and the record is read later. A kill in
            // between loses the request, because request_set is already false.
            if (m.take_lag_ms) {
                m.woken = true;
                m.take_at = s.ticks + m.take_lag_ms;
            } else {
                server_take();
            }
        } else {
            return;
        }
    }
}

// The time of the server's next step, or false when it has none.
static bool next_step(uint32_t *at)
{
    model &m = g_model;
    bool any = false;
    for (const auto &a : m.at)
        if (!any || a.first < *at) {
            *at = a.first;
            any = true;
        }
    if (!m.alive)
        return any;
    uint32_t own;
    bool has = false;
    // These cases mirror the branches of server_step. Callers run server_step first, so a request
    // that could be taken at the present tick is gone by now and only one waiting for resume_at
    // needs a time.
    if (m.woken) {
        own = m.take_at;
        has = true;
    } else if (m.busy && m.done_at != model::NEVER) {
        own = m.done_at;
        has = true;
    } else if (!m.busy && m.request_set && m.resume_at > s.ticks) {
        own = m.resume_at;
        has = true;
    }
    if (has && (!any || own < *at)) {
        *at = own;
        any = true;
    }
    return any;
}

// Stops at each step on the way. From tick 100 with ms 50 and a completion due at 120, the clock
// goes to 120, the reply is written, and the clock ends at 150.
void model_advance(uint32_t ms)
{
    uint32_t until = s.ticks + ms;
    uint32_t at = 0;   // set by next_step (GCC -O3 cannot tell)
    server_step();
    while (next_step(&at) && at <= until) {
        if (at > s.ticks)
            s.ticks = at;
        server_step();
    }
    s.ticks = until;
}

static uint32_t model_wait(object o, uint32_t ms)
{
    model &m = g_model;
    server_step();
    // The request signal is only polled: ms is ignored and the clock stays put. The server has
    // just had its chance to take the setting, so one still here was left because the server is
    // busy, held back, dead or between wake and take.
    if (o == REQUEST) {
        if (!m.request_set)
            return OS_WAIT_TIMEOUT;
        if (m.request_auto_reset)
            m.request_set = false;
        return OS_WAIT_OBJECT_0;
    }
    bool *ev = o == ACKNOWLEDGE ? &m.ack_set : &m.started_set;
    uint32_t until = s.ticks + ms;
    // The event is tested before the clock moves, so one already set costs no time. Waiting 1000
    // ms from tick 0 for a request with a delay of 30 returns at tick 30; with a delay of 5000 it
    // times out at tick 1000. A step due exactly at the limit still runs.
    for (;;) {
        if (*ev) {
            *ev = false;
            return OS_WAIT_OBJECT_0;
        }
        uint32_t at = 0;
        if (!next_step(&at) || at > until)
            break;
        if (at > s.ticks)
            s.ticks = at;
        server_step();
    }
    s.ticks = until;
    return OS_WAIT_TIMEOUT;
}

static bool model_object(object o)
{
    return g_model_on && (o == REQUEST || o == ACKNOWLEDGE || o == STARTED);
}

} // namespace dbl

using namespace dbl;

os_handle os_open_event(const char *name, bool inheritable)
{
    return open_named("open_event", name, inheritable);
}

// Marks the object as existing, unlike an open. What *existed reports comes from the script flag,
// not from s.exists.
os_handle os_create_event(const char *name, bool *existed)
{
    object o = by_name(name);
    record("create_event", o);
    *existed = false;
    if (fails() || o == NONE)
        return nullptr;
    *existed = s.started_existed_on_create;
    s.exists[o] = true;
    s.open[o]++;
    return handle_of(o);
}

os_handle os_open_mapping(const char *name)
{
    return open_named("open_mapping", name, 0);
}

os_handle os_create_mapping(const char *name, uint32_t size, bool *created)
{
    // Log mappings leave before record() and fails(), so turning the log on does not shift the
    // numbering of the exchange's calls.
    if (strncmp(name, "KOB32Log.", 9) == 0)
        return log_mapping(name, size, created);
    object o = by_name(name);
    record("create_mapping", o, size);
    *created = false;
    // Of the named objects only EXCHANGE can be created here, and not with a size larger than the
    // buffer behind it.
    if (fails() || o != EXCHANGE || s.exchange_create_fails || size > sizeof s.exchange)
        return nullptr;
    *created = !s.exists[o];
    s.exists[o] = true;
    s.open[o]++;
    return handle_of(o);
}

void *os_map_view(os_handle mapping)
{
    if (void *v = log_view(mapping))
        return v;
    object o = of(mapping);
    record("map_view", o);
    if (fails())
        return nullptr;
    if (o == MAPPING) {
        s.view_mapped = true;
        return s.block;
    }
    if (o == EXCHANGE) {
        s.exchange_mapped = true;
        return s.exchange;
    }
    return nullptr;
}

void os_unmap_view(void *view)
{
    if (log_unmap(view))
        return;
    record("unmap_view", NONE);
    if (view == s.block)
        s.view_mapped = false;
    if (view == s.exchange)
        s.exchange_mapped = false;
}

os_handle os_open_mutex(const char *name)
{
    return open_named("open_mutex", name, 0);
}

uint32_t os_wait(os_handle h, uint32_t ms)
{
    object o = of(h);
    record("wait", o, ms);
    uint32_t r = OS_WAIT_FAILED;
    if (model_object(o)) {
        // An injected failure leaves the model alone: neither the clock nor an event changes, and
        // OS_WAIT_FAILED is returned.
        if (!fails())
            r = model_wait(o, ms);
        if (s.record_calls)
            s.calls.back().result = r;
        return r;
    }
    if (!fails() && o != NONE)
        r = s.on_wait ? s.on_wait(o, ms) : (uint32_t)OS_WAIT_OBJECT_0;
    // An abandoned mutex also passes to the waiter, as in Windows, so it must be released like one
    // acquired normally.
    if (o == LOCK && (r == OS_WAIT_OBJECT_0 || r == OS_WAIT_ABANDONED))
        s.lock_owned = true;
    // Only scripted waits get here. model_wait has already moved the clock itself, so the model's
    // branch returns before this would add the time twice.
    if (r == OS_WAIT_TIMEOUT)
        s.ticks += ms;
    if (s.record_calls)
        s.calls.back().result = r;
    return r;
}

void os_set_event(os_handle h)
{
    object o = of(h);
    record("set_event", o);
    if (model_object(o)) {
        if (o == REQUEST)
            g_model.request_set = true;
        else if (o == ACKNOWLEDGE)
            g_model.ack_set = true;
        else
            g_model.started_set = true;
        // The server works inside this call: with no delay and no lag, the reply is in the block
        // and the acknowledge signal is set before os_set_event returns.
        server_step();
        return;
    }
    if (o == REQUEST && s.on_request)
        s.on_request(s.block);
}

// Recorded as the two calls it stands for, so call-order checks and the
// n-th-call fault loops see the set and the wait; counted as the one call it is.
uint32_t os_signal_and_wait(os_handle signal, os_handle wait_on, uint32_t ms)
{
    os_set_event(signal);
    uint32_t r = os_wait(wait_on, ms);
    s.os_calls--;
    return r;
}

void os_reset_event(os_handle h)
{
    object o = of(h);
    record("reset_event", o);
    if (o == ACKNOWLEDGE)
        s.resets++;
}

void os_release_mutex(os_handle h)
{
    object o = of(h);
    record("release_mutex", o);
    if (o != LOCK)
        return;
    // A release without ownership is only counted. It must not scramble the block, which may not
    // be the caller's to give up.
    if (!s.lock_owned)
        s.bad_releases++;
    else if (s.scramble_on_release) {
        memcpy(s.left_block, s.block, sizeof s.block);
        s.released_block = true;
        memset(s.block, 0xA5, sizeof s.block);
    }
    s.lock_owned = false;
}

void os_close(os_handle h)
{
    {
        // The three helpers below do not lock for themselves, and std::mutex is not recursive, so
        // the lock is taken here once for the test and the close together.
        std::lock_guard<std::mutex> g(fs.m);
        if (is_file_handle(h)) {
            close_file(h);
            return;
        }
        if (log_mapping_close(h))
            return;
    }
    object o = of(h);
    record("close", o);
    if (o != NONE)
        s.open[o]--;
    // The library's own record lives while a client holds it open.
    if (o == EXCHANGE && s.open[o] == 0) {
        // After the last close the next os_create_mapping reports the record as created and finds
        // it zeroed.
        s.exists[o] = false;
        memset(s.exchange, 0, sizeof s.exchange);
    }
}

// Not a system call: the clock is read from memory the system shares.
uint32_t os_ticks(void)
{
    return s.ticks;
}

void os_sleep(uint32_t ms)
{
    record("sleep", NONE, ms);
    s.ticks += ms;
    if (s.on_sleep)
        s.on_sleep();
}

bool os_find_program(void *, const char *name, char *path, size_t size)
{
    record("find_server", NONE);
    if (!s.server_found || strcmp(name, KOB_SERVER_PROGRAM) != 0)
        return false;
    snprintf(path, size, "C:\\lib\\%s", name);
    return true;
}

bool os_start_program(const char *path, const char *command_line)
{
    record("start_server", NONE);
    if (strcmp(command_line, KOB_SERVER_PROGRAM) != 0 || !strstr(path, KOB_SERVER_PROGRAM))
        return false;
    // fails() comes first so the start is counted as a fallible call even when server_starts is
    // false.
    return !fails() && s.server_starts;
}

void os_message_box(const char *text, const char *title)
{
    record("message_box", NONE);
    s.boxes.push_back(std::string(text) + "|" + title);
}

void os_host_name(char *buf, size_t size)
{
    snprintf(buf, size, "%s", s.host.c_str());
}

bool os_process_gone(uint32_t pid, uint32_t lo, uint32_t hi)
{
    record("process_gone", NONE, pid);
    // A scripted answer replaces the list of ended servers completely.
    if (s.process_gone)
        return s.process_gone(pid, lo, hi);
    for (const identity &d : g_dead)
        if (d.pid == pid && d.lo == lo && d.hi == hi)
            return true;
    return false;
}

// ---- The call log's world ---------------------------------------------------

namespace dbl {

// Fields are reset one by one because the mutex makes file_system impossible to assign. Clearing
// handles and mapping_names also makes earlier handles invalid.
void fs_reset()
{
    std::lock_guard<std::mutex> g(fs.m);
    fs.by_id.clear();
    fs.names.clear();
    fs.handles.clear();
    fs.next_id = 1;
    fs.writes = fs.fail_write_at = 0;
    fs.writes_fail = false;
    fs.opens = fs.fail_open_at = 0;
    fs.rename_fails = false;
    fs.ops.clear();
    fs.on_write = nullptr;
    fs.on_shared = nullptr;
    fs.env.clear();
    fs.shared.clear();
    fs.mapping_names.clear();
    fs.utc_at_zero = 1735787045123456ULL;
    fs.pid = 4321;
}

// Call with fs.m held. The pointer stays good while other files are added, since std::map does not
// move its elements.
static file *named(const std::string &path)
{
    auto it = fs.names.find(path);
    return it == fs.names.end() ? nullptr : &fs.by_id[it->second];
}

std::string file_bytes(const std::string &path)
{
    std::lock_guard<std::mutex> g(fs.m);
    file *f = named(path);
    return f ? f->bytes : std::string();
}

bool file_exists(const std::string &path)
{
    std::lock_guard<std::mutex> g(fs.m);
    return named(path) != nullptr;
}

void put_file(const std::string &path, const std::string &bytes, bool read_only, os_path_kind kind)
{
    std::lock_guard<std::mutex> g(fs.m);
    // A new identity even when the path exists, so a handle open on the replaced file keeps seeing
    // the old bytes.
    int id = fs.next_id++;
    file &f = fs.by_id[id];
    f.bytes = bytes;
    f.read_only = read_only;
    f.kind = kind;
    fs.names[path] = id;
}

int open_file_handles()
{
    std::lock_guard<std::mutex> g(fs.m);
    int n = 0;
    for (int id : fs.handles)
        n += id >= 0;
    for (const auto &e : fs.shared)
        n += e.second.opens;   // views and handles not yet closed
    return n;
}

// Handle k is this base plus its index in fs.handles. Closed slots are set to -1 and not reused,
// so a stale handle is recognized until fs_reset.
static const uintptr_t FILE_HANDLE_BASE = 0x100000;

// The file a handle is open on, or NULL (a handle never opened, or closed).
static file *file_of(os_handle h, int *id = nullptr)
{
    uintptr_t v = (uintptr_t)h;
    if (v < FILE_HANDLE_BASE || v - FILE_HANDLE_BASE >= fs.handles.size())
        return nullptr;
    int k = fs.handles[v - FILE_HANDLE_BASE];
    if (k < 0)
        return nullptr;
    if (id)
        *id = k;
    return &fs.by_id[k];
}

bool is_file_handle(os_handle h)
{
    return file_of(h) != nullptr;
}

// Does not check the handle; is_file_handle must have accepted it under the same lock.
void close_file(os_handle h)
{
    uintptr_t v = (uintptr_t)h;
    fs.ops.push_back("close");
    fs.handles[v - FILE_HANDLE_BASE] = -1;
}

// The log's shared memory, by name: it lives while a handle or a view of
// it is open, as a named mapping does.
static const uintptr_t LOG_MAPPING_BASE = 0x200000;

os_handle log_mapping(const char *name, uint32_t size, bool *created)
{
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard<std::mutex> g(fs.m);
        // Copied under the lock and called outside it, because a hook that uses the file functions
        // would otherwise deadlock on fs.m.
        hook = fs.on_shared;
    }
    if (hook)
        hook(name);
    std::lock_guard<std::mutex> g(fs.m);
    fs.ops.push_back(std::string("shared ") + name);
    auto it = fs.shared.find(name);
    *created = it == fs.shared.end();
    if (*created) {
        it = fs.shared.emplace(name, shared_memory()).first;
        // size counts only at creation; opening an existing mapping leaves its bytes and length as
        // they are.
        it->second.bytes.assign(size, 0);
    }
    it->second.opens++;
    fs.mapping_names.push_back(name);
    return (os_handle)(LOG_MAPPING_BASE + fs.mapping_names.size() - 1);
}

static shared_memory *mapping_of(os_handle h)
{
    uintptr_t v = (uintptr_t)h;
    if (v < LOG_MAPPING_BASE || v - LOG_MAPPING_BASE >= fs.mapping_names.size())
        return nullptr;
    const std::string &name = fs.mapping_names[v - LOG_MAPPING_BASE];
    auto it = fs.shared.find(name);
    // Closing a handle empties its name, which is how a closed handle is told from an open one.
    return name.empty() || it == fs.shared.end() ? nullptr : &it->second;
}

void *log_view(os_handle h)
{
    std::lock_guard<std::mutex> g(fs.m);
    shared_memory *m = mapping_of(h);
    if (!m)
        return nullptr;
    m->opens++;
    // log_unmap finds the mapping by this address, so bytes must not be resized while a view is
    // open.
    return m->bytes.data();
}

static void drop_unused_shared()
{
    for (auto it = fs.shared.begin(); it != fs.shared.end();)
        it = it->second.opens == 0 ? fs.shared.erase(it) : std::next(it);
}

bool log_unmap(void *view)
{
    std::lock_guard<std::mutex> g(fs.m);
    for (auto &e : fs.shared)
        if (e.second.bytes.data() == view) {
            e.second.opens--;
            drop_unused_shared();
            // Return at once: the drop may have erased the element the loop stands on.
            return true;
        }
    return false;
}

bool log_mapping_close(os_handle h)
{
    shared_memory *m = mapping_of(h);
    if (!m)
        return false;
    m->opens--;
    // Only after the lookup, which needs the name. Memory with a view still open survives, as
    // opens is then above zero.
    fs.mapping_names[(uintptr_t)h - LOG_MAPPING_BASE].clear();
    drop_unused_shared();
    return true;
}

} // namespace dbl

size_t os_env(const char *name, char *buf, size_t size)
{
    std::lock_guard<std::mutex> g(fs.m);
    auto it = fs.env.find(name);
    // The terminator needs room too: a value of 8 characters needs a buffer of 9. Unset, empty and
    // too long all give 0 and an empty string.
    if (it == fs.env.end() || it->second.empty() || it->second.size() >= size) {
        if (size)
            buf[0] = 0;
        return 0;
    }
    memcpy(buf, it->second.c_str(), it->second.size() + 1);
    return it->second.size();
}

os_path_kind os_path_kind_of(const char *path)
{
    std::lock_guard<std::mutex> g(fs.m);
    fs.ops.push_back(std::string("kind ") + path);
    file *f = named(path);
    return f ? f->kind : OS_PATH_MISSING;
}

os_handle os_file_open_shared(const char *path)
{
    std::lock_guard<std::mutex> g(fs.m);
    fs.ops.push_back(std::string("open ") + path);
    // Each open is counted before the path is looked at, so an open refused for another reason
    // also uses up a number.
    if (++fs.opens == fs.fail_open_at)
        return nullptr;
    file *f = named(path);
    if (f && (f->read_only || f->kind == OS_PATH_OTHER))
        return nullptr;
    // A missing file is created empty.
    if (!f) {
        int id = fs.next_id++;
        fs.by_id[id] = file();
        fs.names[path] = id;
    }
    fs.handles.push_back(fs.names[path]);
    return (os_handle)(FILE_HANDLE_BASE + fs.handles.size() - 1);
}

bool os_file_is_disk(os_handle h)
{
    std::lock_guard<std::mutex> g(fs.m);
    file *f = file_of(h);
    return f && f->disk;
}

bool os_file_size(os_handle h, uint64_t *size)
{
    std::lock_guard<std::mutex> g(fs.m);
    fs.ops.push_back("size");
    file *f = file_of(h);
    if (!f)
        return false;
    *size = f->bytes.size();
    return true;
}

size_t os_file_read_head(os_handle h, void *buf, size_t n)
{
    std::lock_guard<std::mutex> g(fs.m);
    fs.ops.push_back("read");
    file *f = file_of(h);
    if (!f)
        return 0;
    // Reads from the start and may return less than asked: 10 bytes for a 10-byte file and n of
    // 4096. An invalid handle gives 0, the same as an empty file.
    size_t k = f->bytes.size() < n ? f->bytes.size() : n;
    memcpy(buf, f->bytes.data(), k);
    return k;
}

bool os_file_write_at(os_handle h, const void *data, size_t n, uint64_t offset)
{
    std::function<void(const std::string &, const std::string &)> hook;
    std::string path;
    {
        std::lock_guard<std::mutex> g(fs.m);
        int id;
        if (!file_of(h, &id))
            return false;
        // Finds the file's present name by identity. If another file has taken its name, path
        // stays empty.
        for (const auto &e : fs.names)
            if (e.second == id)
                path = e.first;
        hook = fs.on_write;
    }
    if (hook)
        hook(path, std::string((const char *)data, n));
    std::lock_guard<std::mutex> g(fs.m);
    fs.ops.push_back("write " + std::to_string(n));
    // Looked up again because the hook ran without the lock and may have closed the handle.
    file *f = file_of(h);
    if (!f || ++fs.writes == fs.fail_write_at || fs.writes_fail)
        return false;
    // Writing 5 bytes at offset 20 of a 10-byte file makes it 25 bytes long, with zeros at 10 to
    // 19.
    if (f->bytes.size() < offset + n)
        f->bytes.resize(offset + n, '\0');   // a gap is zeros, as in a file
    memcpy(&f->bytes[offset], data, n);
    return true;
}

bool os_file_identity(os_handle h, os_file_id *id)
{
    std::lock_guard<std::mutex> g(fs.m);
    int k;
    if (!file_of(h, &k))
        return false;
    id->volume = 7;
    id->high = 0;
    // The identity number, so two handles on one file compare equal, also after a rename.
    id->low = (uint32_t)k;
    return true;
}

bool os_file_rename(const char *from, const char *to)
{
    std::lock_guard<std::mutex> g(fs.m);
    fs.ops.push_back(std::string("rename ") + from + " " + to);
    auto it = fs.names.find(from);
    if (fs.rename_fails || it == fs.names.end())
        return false;
    int id = it->second;
    // Erased before the new name is set; the other way round, renaming a path to itself would lose
    // the file.
    fs.names.erase(it);
    fs.names[to] = id;   // the file that had that name loses it (its handles keep it)
    return true;
}

// The virtual clock: every wait that runs out moves it on, and so do the
// log's times.
uint64_t os_utc_us(void)
{
    // Ticks are milliseconds. The cast comes before the multiplication, since 5,000,000 ticks
    // times 1000 no longer fits in 32 bits.
    return fs.utc_at_zero + (uint64_t)s.ticks * 1000;
}

uint64_t os_monotonic_us(void)
{
    // Independent of utc_at_zero, so a test can shift the wall clock without touching this one.
    // Tick 250 reads as 1,250,000.
    return 1000000 + (uint64_t)s.ticks * 1000;
}

uint32_t os_process_id(void)
{
    return fs.pid;
}

uint32_t os_thread_id(void)
{
    // A thread draws its number at its first call and keeps it. reset() does not restart the
    // count, so tests should not expect a particular value.
    static std::atomic<uint32_t> next{100};
    thread_local uint32_t id = next++;
    return id;
}

size_t os_module_path(void *module, char *buf, size_t size)
{
    // A null module means the program itself, another value the library. A path that does not fit
    // with its terminator gives 0 and an empty string.
    const std::string &p = module ? fs.library : fs.program;
    if (p.size() >= size) {
        if (size)
            buf[0] = 0;
        return 0;
    }
    memcpy(buf, p.c_str(), p.size() + 1);
    return p.size();
}
