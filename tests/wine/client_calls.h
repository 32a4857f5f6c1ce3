// Calls that a test makes right after a late or a dropped reply, shared by
// the test programs (same thread, another thread) and kobclient.exe
// (another process), so that every caller makes exactly the same call and
// records its outcome the same way.
#ifndef KOB_TEST_CLIENT_CALLS_H
#define KOB_TEST_CLIENT_CALLS_H

#include <windows.h>
#include <stdint.h>
#include <string.h>

#include "KOBDrv32.h"
#include "exports.h"
#include "win32/library.h"
#include "win32/process.h"

namespace calls {

enum {
    OUTS = 4,            // out-parameters of the largest call of the table
    REPLY_BYTES = 24,    // Mcommand: bytes sent and bytes read back
    TEXT_BYTES = 512,
    MAX_REPORT = 32
};

const int32_t OUT_UNTOUCHED = 0x5EED0000;   // out-parameter k starts as this + k
const uint8_t REPLY_UNTOUCHED = 0xEE;       // every byte of the Mcommand reply buffer

// What one call returned and left behind.
struct result {
    int32_t status;
    int32_t outs[OUTS];
    uint8_t reply[REPLY_BYTES];
    char text[TEXT_BYTES];     // GetLastErrorText right after the call
    double start_ms, end_ms;   // kob::now_ms, the same clock in every process
};

// The calls one client made, in order (kobclient.exe writes it into the
// mapping REC_CLIENT_REPORT of recorder.h).
struct report {
    uint32_t count;
    result calls[MAX_REPORT];
};

// Bytes of the Mcommand request: distinct from any sentinel or reply byte.
inline uint8_t command_byte(int i) { return (uint8_t)(0xC0 + i); }

// One call of the table: the request it must make (code and words as the
// server must see them) and what it reads back.
struct next_call {
    const char *name;
    int32_t channel;   // NQ7: the channel, which the code adds
    int32_t word4, word8;
    bool sends_word8;
    int raw;           // Mcommand: bytes sent from offset 12 and read back from 512
    int32_t (*call)(const kob::library &lib, result &r);

    const kob::export_row &row() const { return *kob::export_named(name); }
    int32_t code() const { return row().code + channel; }
    // Out-parameters, filled from the reply words at 8, 12, ...
    int outs() const { return kob::count_args(row(), 'o'); }
};

inline int32_t call_q4_set(const kob::library &lib, result &)
{
    return lib.Q4SetPosition(1, 777);
}
inline int32_t call_q4_get(const kob::library &lib, result &r)
{
    return lib.Q4GetPosition(2, &r.outs[0]);
}
inline int32_t call_device_info(const kob::library &lib, result &r)
{
    return lib.GetDeviceInfo(3, &r.outs[0], &r.outs[1], &r.outs[2], &r.outs[3]);
}
inline int32_t call_mcommand(const kob::library &lib, result &r)
{
    unsigned char cmd[REPLY_BYTES];
    for (int i = 0; i < REPLY_BYTES; i++)
        cmd[i] = command_byte(i);
    return lib.Mcommand(cmd, REPLY_BYTES, r.reply, REPLY_BYTES);
}
inline int32_t call_nq7_set(const kob::library &lib, result &)
{
    return lib.NQ7SetPosition(5, 2, 4242);
}

// A Set, a Get, GetDeviceInfo, Mcommand and an NQ7 Set.
static const next_call NEXT_CALLS[] = {
    {"Q4SetPosition", 0, 1, 777, true, 0, call_q4_set},
    {"Q4GetPosition", 0, 2, 0, false, 0, call_q4_get},
    {"GetDeviceInfo", 0, 3, 0, false, 0, call_device_info},
    {"Mcommand", 0, REPLY_BYTES, REPLY_BYTES, true, REPLY_BYTES, call_mcommand},
    {"NQ7SetPosition", 2, 5, 4242, true, 0, call_nq7_set},
};
static const int NEXT_CALL_COUNT = (int)(sizeof NEXT_CALLS / sizeof NEXT_CALLS[0]);

inline const next_call *find_next_call(const char *name)
{
    for (const next_call &c : NEXT_CALLS)
        if (strcmp(c.name, name) == 0)
            return &c;
    return NULL;
}

inline void prepare(result &r)
{
    memset(&r, 0, sizeof r);
    for (int k = 0; k < OUTS; k++)
        r.outs[k] = OUT_UNTOUCHED + k;
    memset(r.reply, REPLY_UNTOUCHED, sizeof r.reply);
}

// Makes the call and takes the error text after it.
inline void run(const kob::library &lib, int32_t (*call)(const kob::library &, result &), result &r)
{
    prepare(r);
    r.start_ms = kob::now_ms();
    r.status = call(lib, r);
    r.end_ms = kob::now_ms();
    lib.GetLastErrorText(r.text);
}

// The device of the k-th call of retry_until_answered.
inline int32_t retry_device(uint32_t k) { return 20 + (int32_t)k; }

// After a request the server dropped: Q4GetPosition(retry_device(k), ...)
// again and again until one is answered, then RETRY_AFTER more; stops at
// MAX_REPORT calls or once give_up_ms have passed.
const uint32_t RETRY_AFTER = 2;
inline void retry_until_answered(const kob::library &lib, report &rep, uint32_t give_up_ms)
{
    double start = kob::now_ms();
    uint32_t answered = 0;
    memset(&rep, 0, sizeof rep);
    while (rep.count < MAX_REPORT && kob::now_ms() - start < give_up_ms) {
        result &r = rep.calls[rep.count];
        prepare(r);
        r.start_ms = kob::now_ms();
        r.status = lib.Q4GetPosition(retry_device(rep.count), &r.outs[0]);
        r.end_ms = kob::now_ms();
        lib.GetLastErrorText(r.text);
        rep.count++;
        if (r.status == 0 && ++answered > RETRY_AFTER)
            break;
    }
}

} // namespace calls

#endif
