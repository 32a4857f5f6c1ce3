// The floor the library is measured against: the same exchange with the
// server made with raw Win32 calls and nothing else. Lock, write the request,
// signal the request, wait for the acknowledgement, read the reply, release.
// The signal and the wait are made either as two calls (SetEvent, then
// WaitForSingleObject) or in one (SignalObjectAndWait, as the library does),
// so that what the one call saves can be priced on its own. Like every
// client it moves the exchange record's `sent` on before it signals (a
// store, no system call): the server skips a setting whose `sent` it has
// taken already.
#ifndef KOB_BENCH_BARE_EXCHANGE_H
#define KOB_BENCH_BARE_EXCHANGE_H

#include "kob/block.h"
#include "kob/exchange_record.h"
#include "exports.h"

#include <windows.h>
#include <stdint.h>
#include <string.h>

struct bare_link {
    HANDLE mapping, lock, request, acknowledge, record_mapping;
    unsigned char *block;
    shared_record *record;
};

// One request as the library sends it for an export, and what of the reply
// it reads back.
struct bare_request {
    int32_t code;
    int values;             // request words sent: 0, 1 (offset 4) or 2 (and offset 8)
    int32_t word4, word8;
    int raw_out;            // raw request bytes copied to offset 12
    int reply_words;        // reply words read, from the row's offsets
    const int *offsets;
    int raw_in;             // raw reply bytes read from offset 512
    DWORD lock_ms, ack_ms;
};

// The request of the export `row` with the given words (sent in the order
// of its value parameters) and raw sizes: code, waits and reply offsets
// come from the one export list.
static inline bare_request bare_request_for(const kob::export_row &row, int32_t word4,
                                            int32_t word8 = 0, int raw_out = 0, int raw_in = 0)
{
    return bare_request{row.code,   kob::count_args(row, 'v'), word4,       word8,
                        raw_out,    kob::count_args(row, 'o'), row.out_offsets, raw_in,
                        row.lock_ms, row.ack_ms};
}

// Buffers of one caller: the raw command and what the reply lands in.
struct bare_buffers {
    unsigned char command[KOB_RAW_REQUEST_BYTES];
    unsigned char reply[KOB_RAW_REPLY_BYTES];
    int32_t words[KOB_REPLY_WORDS_MAX];
};

static inline bool bare_open(bare_link *l)
{
    memset(l, 0, sizeof *l);
    l->mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, KOB_NAME_BLOCK);
    if (l->mapping)
        l->block = (unsigned char *)MapViewOfFile(l->mapping, FILE_MAP_WRITE, 0, 0, 0);
    l->lock = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, KOB_NAME_LOCK);
    l->request = OpenEventA(EVENT_ALL_ACCESS, FALSE, KOB_NAME_REQUEST);
    l->acknowledge = OpenEventA(EVENT_ALL_ACCESS, FALSE, KOB_NAME_ACKNOWLEDGE);
    l->record_mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, KOB_NAME_EXCHANGE);
    if (l->record_mapping)
        l->record = (shared_record *)MapViewOfFile(l->record_mapping, FILE_MAP_WRITE, 0, 0, 0);
    return l->block && l->lock && l->request && l->acknowledge;
}

static inline void bare_close(bare_link *l)
{
    if (l->block)
        UnmapViewOfFile(l->block);
    if (l->record)
        UnmapViewOfFile((void *)l->record);
    HANDLE hs[] = {l->mapping, l->lock, l->request, l->acknowledge, l->record_mapping};
    for (HANDLE h : hs)
        if (h)
            CloseHandle(h);
    memset(l, 0, sizeof *l);
}

// Returns the server's result code, or the failed wait's value.
// one_call: signal and wait in one SignalObjectAndWait. lock_ns, when given,
// gets the time the wait for the lock took.
static inline int32_t bare_exchange(const bare_link *l, const bare_request *q,
                                    bare_buffers *b, bool one_call, double *lock_ns = nullptr)
{
    LARGE_INTEGER t0, t1, freq;
    if (lock_ns)
        QueryPerformanceCounter(&t0);
    DWORD got = WaitForSingleObject(l->lock, q->lock_ms);
    if (lock_ns) {
        QueryPerformanceCounter(&t1);
        QueryPerformanceFrequency(&freq);
        *lock_ns = (double)(t1.QuadPart - t0.QuadPart) * 1e9 / (double)freq.QuadPart;
    }
    if (got != WAIT_OBJECT_0) {
        if (got == WAIT_ABANDONED)
            ReleaseMutex(l->lock);
        return (int32_t)got;
    }
    unsigned char *blk = l->block;
    kob_block_set_word(blk, KOB_OFF_CODE, q->code);
    if (q->values >= 1)
        kob_block_set_word(blk, KOB_OFF_WORD4, q->word4);
    if (q->values >= 2)
        kob_block_set_word(blk, KOB_OFF_WORD8, q->word8);
    if (q->raw_out > 0)
        memcpy(blk + KOB_OFF_RAW_REQUEST, b->command, (size_t)q->raw_out);
    uint32_t n = 0;
    if (l->record) {
        n = kob_record_next(kob_record_load(&l->record->sent));
        kob_record_store(&l->record->sent, n);
    }
    if (one_call) {
        got = SignalObjectAndWait(l->request, l->acknowledge, q->ack_ms, FALSE);
    } else {
        SetEvent(l->request);
        got = WaitForSingleObject(l->acknowledge, q->ack_ms);
    }
    int32_t result;
    if (got == WAIT_OBJECT_0) {
        result = kob_block_word(blk, KOB_OFF_CODE);
        for (int i = 0; i < q->reply_words; i++)
            b->words[i] = kob_block_word(blk, (unsigned)q->offsets[i]);
        if (q->raw_in > 0)
            memcpy(b->reply, blk + KOB_OFF_RAW_REPLY, (size_t)q->raw_in);
        if (l->record)
            kob_record_store(&l->record->settled, n);
    } else {
        result = (int32_t)got;
    }
    ReleaseMutex(l->lock);
    return result;
}

#endif
