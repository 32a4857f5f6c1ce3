// Test double of the OS seam (see os_double.h).
#include "os_double.h"
#include "kob/block.h"
#include "kob/exchange_record.h"

#include <string.h>

namespace dbl {

state s;

static const char *const names[OBJECT_COUNT] = {
    "", KOB_NAME_STARTED, KOB_NAME_BLOCK, KOB_NAME_LOCK, KOB_NAME_REQUEST, KOB_NAME_ACKNOWLEDGE,
    KOB_NAME_EXCHANGE};

void reset()
{
    s = state();
    for (int i = 1; i < OBJECT_COUNT; i++)
        s.exists[i] = i != EXCHANGE;   // the server's objects; the library makes its own
}

const unsigned char *block_as_left()
{
    return s.released_block ? s.left_block : s.block;
}

int count(const std::string &op, object obj)
{
    int n = 0;
    for (const call &c : s.calls)
        if (c.op == op && (obj == NONE || c.obj == obj))
            n++;
    return n;
}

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
    return ++s.fallible_calls == s.fail_at;
}

static os_handle open_named(const char *op, const char *name, uint32_t arg)
{
    object o = by_name(name);
    record(op, o, arg);
    if (fails() || o == NONE || !s.exists[o])
        return nullptr;
    s.open[o]++;
    return handle_of(o);
}

} // namespace dbl

using namespace dbl;

os_handle os_open_event(const char *name, bool inheritable)
{
    return open_named("open_event", name, inheritable);
}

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
    object o = by_name(name);
    record("create_mapping", o, size);
    *created = false;
    if (fails() || o != EXCHANGE || s.exchange_create_fails || size > sizeof s.exchange)
        return nullptr;
    *created = !s.exists[o];
    s.exists[o] = true;
    s.open[o]++;
    return handle_of(o);
}

void *os_map_view(os_handle mapping)
{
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
    if (!fails() && o != NONE)
        r = s.on_wait ? s.on_wait(o, ms) : (uint32_t)OS_WAIT_OBJECT_0;
    if (o == LOCK && (r == OS_WAIT_OBJECT_0 || r == OS_WAIT_ABANDONED))
        s.lock_owned = true;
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
    object o = of(h);
    record("close", o);
    if (o != NONE)
        s.open[o]--;
    // The library's own record lives while a client holds it open.
    if (o == EXCHANGE && s.open[o] == 0) {
        s.exists[o] = false;
        memset(s.exchange, 0, sizeof s.exchange);
    }
}

uint32_t os_ticks(void)
{
    s.os_calls++;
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
