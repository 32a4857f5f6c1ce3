// Test double of the OS seam (see os_double.h).
#include "os_double.h"
#include "channel/block.h"

#include <string.h>

namespace dbl {

state s;

static const char *const names[OBJECT_COUNT] = {
    "", KOB_NAME_STARTED, KOB_NAME_BLOCK, KOB_NAME_LOCK, KOB_NAME_REQUEST, KOB_NAME_ACKNOWLEDGE};

void reset()
{
    s = state();
    for (int i = 1; i < OBJECT_COUNT; i++)
        s.exists[i] = true;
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
    if (!s.record_calls)
        return;
    s.calls.push_back(call{op, o, arg});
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

void *os_map_view(os_handle mapping)
{
    record("map_view", of(mapping));
    if (fails() || of(mapping) != MAPPING)
        return nullptr;
    s.view_mapped = true;
    return s.block;
}

void os_unmap_view(void *view)
{
    record("unmap_view", NONE);
    if (view == s.block)
        s.view_mapped = false;
}

os_handle os_open_mutex(const char *name)
{
    return open_named("open_mutex", name, 0);
}

uint32_t os_wait(os_handle h, uint32_t ms)
{
    object o = of(h);
    record("wait", o, ms);
    if (fails() || o == NONE)
        return KOB_WAIT_FAILED_VALUE;
    uint32_t r = s.on_wait ? s.on_wait(o, ms) : (uint32_t)KOB_WAIT_OBJECT_0;
    if (o == LOCK && (r == KOB_WAIT_OBJECT_0 || r == KOB_WAIT_ABANDONED_0))
        s.lock_owned = true;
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
// n-th-call fault loops see the set and the wait.
uint32_t os_signal_and_wait(os_handle signal, os_handle wait_on, uint32_t ms)
{
    os_set_event(signal);
    return os_wait(wait_on, ms);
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
    s.lock_owned = false;
}

void os_close(os_handle h)
{
    object o = of(h);
    record("close", o);
    if (o != NONE)
        s.open[o]--;
}

bool os_find_server(void *, char *path, size_t size)
{
    record("find_server", NONE);
    if (!s.server_found)
        return false;
    snprintf(path, size, "C:\\lib\\%s", KOB_SERVER_PROGRAM);
    return true;
}

bool os_start_server(const char *)
{
    record("start_server", NONE);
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

void os_yield(void)
{
}
