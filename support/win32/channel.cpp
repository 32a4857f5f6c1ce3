// The channel for the tools (channel.h).
#include "win32/channel.h"

#include "kob/block.h"
#include "kob/server_identity.h"

namespace kob {

namespace {

// The record, mapped while it lives here; NULL when it does not exist.
struct record_map {
    HANDLE m = NULL;
    shared_record *r = nullptr;
    record_map()
    {
        m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, KOB_NAME_EXCHANGE);
        if (m)
            r = (shared_record *)MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
    }
    ~record_map()
    {
        if (r)
            UnmapViewOfFile((void *)r);
        if (m)
            CloseHandle(m);
    }
};

channel_status status_of(shared_record *r)
{
    if (!r)
        return channel_status();
    exchange_record copy;
    const volatile uint32_t *from = (const volatile uint32_t *)r;
    uint32_t *to = (uint32_t *)&copy;
    for (size_t i = 0; i < sizeof copy / 4; i++)
        to[i] = kob_record_load(from + i);
    bool gone = (copy.flags & KOB_RECORD_KEEPS) && copy.pid &&
                kob_process_gone(copy.pid, copy.created_lo, copy.created_hi);
    return channel_status_of(copy, gone);
}

} // namespace

channel_status read_channel_status()
{
    record_map rec;
    return status_of(rec.r);
}

bool reset_channel(uint32_t lock_ms, channel_reset_outcome *out)
{
    channel_reset_outcome o;
    record_map rec;
    HANDLE lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, KOB_NAME_LOCK);
    if (lock) {
        DWORD w = WaitForSingleObject(lock, lock_ms);
        o.locked = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
    } else {
        o.locked = true;   // no lock: no client and no server hold the channel
    }
    if (o.locked) {
        o.before = status_of(rec.r);
        bool current = o.before.server != CHANNEL_NO_RECORD && o.before.server != CHANNEL_OTHER_VERSION;
        // A server of ours that runs answers (or voids) what it owes: the
        // library settles that itself, and a reset would let a request into
        // the block while the server may still work on one.
        if (current && o.before.owed && o.before.server != CHANNEL_OUR_SERVER) {
            uint32_t s = kob_record_load(&rec.r->sent);
            if (o.before.server != CHANNEL_UNKNOWN_SERVER)
                kob_record_store(&rec.r->cancel, s);
            kob_record_store(&rec.r->settled, s);
            o.settled = true;
        }
        if (lock)
            ReleaseMutex(lock);
    }
    if (lock)
        CloseHandle(lock);
    if (out)
        *out = o;
    return o.locked;
}

} // namespace kob
