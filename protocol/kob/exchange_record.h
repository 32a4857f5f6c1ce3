// The exchange record (KOB32ExchangeRecord): what clients and the server
// tell each other about the one request in the block, so that a reply is
// matched to its request by sequence number instead of by order alone.
// Part of the exchange between programs: the library, the servers of this
// repository and the tools see one layout.
//
// Clients (only the holder of the access lock) write `sent` after the whole
// request is in the block and before they set the request signal, and
// `settled` once the acknowledgement of that sequence is accounted for.
// A server that keeps the record writes `taken` as soon as its wait on the
// request signal returns and it has read `sent`, and `acked` after the
// reply is in the block and before it sets the acknowledge signal. A
// server runs a request only if its store of `taken` came before any
// client's store of `cancel` for that sequence: both sides store first and
// load the other's word after, each store a full barrier, so at least one
// of them sees the other's word.
//
// The name is new with this layout, so that a library that gave replies up
// by time (which used another record) never shares it: all clients on one
// bus use one library version.
#ifndef KOB_PROTOCOL_EXCHANGE_RECORD_H
#define KOB_PROTOCOL_EXCHANGE_RECORD_H

#include <stdint.h>

#define KOB_NAME_EXCHANGE "KOB32ExchangeRecord"

enum {
    KOB_RECORD_MAGIC = 0x52424F4B,   // "KOBR"
    KOB_RECORD_VERSION = 2,
    KOB_RECORD_SIZE = 256            // bytes mapped; room to append
};

// flags, written last by the server when it has written its identity.
enum {
    // The server writes taken/acked/voided, voids a cancelled request and
    // skips a setting of the request signal whose `sent` it has taken.
    KOB_RECORD_KEEPS = 1,
    // The request signal is auto-reset: a zero-time wait on it takes a
    // setting back, and then no server sees it.
    KOB_RECORD_REQUEST_AUTO_RESET = 2
};

// uint32 fields only, naturally aligned, so that 32- and 64-bit programs
// share one layout. Sequences are compared only for equality and 0 is never
// used: a fresh zero-filled record is idle.
// ORDER: this is the layout every program maps; append, never reorder.
struct exchange_record {
    uint32_t magic, version;   // written once by whoever makes the record (from 0)
    // Written by clients, only by the holder of the access lock.
    uint32_t sent;             // sequence of the request now in the block
    uint32_t settled;          // last sequence whose acknowledgement is accounted for
    uint32_t cancel;           // a sequence the server is to void instead of running
    uint32_t sent_ms;          // the clock when `sent` was written
    uint32_t clients;          // attached clients (interlocked; a killed client never leaves)
    // Written by the server.
    uint32_t taken;            // last sequence the server took
    uint32_t acked;            // last sequence answered or voided
    uint32_t voided;           // last sequence voided (its acknowledgement carries no reply)
    uint32_t flags;            // KOB_RECORD_*
    uint32_t pid, created_lo, created_hi;   // the server process and its creation time
    uint32_t epoch;            // incremented by every server that starts on this record
    uint32_t skipped;          // settings of the request signal skipped as stale
    uint32_t voids;            // requests voided
    uint32_t withdrawals;      // requests taken back by clients before the server saw them
};

static_assert(sizeof(exchange_record) <= KOB_RECORD_SIZE, "the record fits its mapping");

typedef volatile exchange_record shared_record;

// Loads and stores of the record's words. A store is a full barrier (an
// interlocked exchange): it is ordered after every earlier store and before
// every later load, in the compiler and in the processor.
static inline uint32_t kob_record_load(const volatile uint32_t *word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

static inline void kob_record_store(volatile uint32_t *word, uint32_t value)
{
    __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

static inline uint32_t kob_record_add(volatile uint32_t *word, uint32_t delta)
{
    return __atomic_add_fetch(word, delta, __ATOMIC_SEQ_CST);
}

// Compare-and-swap from `expected`; true when the word held it.
static inline bool kob_record_swap(volatile uint32_t *word, uint32_t expected, uint32_t value)
{
    return __atomic_compare_exchange_n(word, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The sequence after n: 0 is never used.
static inline uint32_t kob_record_next(uint32_t n)
{
    return n + 1 == 0 ? 1 : n + 1;
}

// Makes a fresh record this version's (the version from 0, then the
// magic, so that whoever sees the magic sees the version too); keeps every
// other word. true when the record is this version's.
static inline bool kob_record_claim(shared_record *r)
{
    kob_record_swap(&r->version, 0, KOB_RECORD_VERSION);
    if (kob_record_load(&r->version) == KOB_RECORD_VERSION)
        kob_record_swap(&r->magic, 0, KOB_RECORD_MAGIC);
    return kob_record_load(&r->magic) == KOB_RECORD_MAGIC &&
           kob_record_load(&r->version) == KOB_RECORD_VERSION;
}

static inline bool kob_record_current(const shared_record *r)
{
    return kob_record_load(&r->magic) == KOB_RECORD_MAGIC &&
           kob_record_load(&r->version) == KOB_RECORD_VERSION;
}

// The record is this version's and its server keeps it.
static inline bool kob_record_kept(const shared_record *r)
{
    return kob_record_current(r) && (kob_record_load(&r->flags) & KOB_RECORD_KEEPS);
}

// ---- The server's side: every server of this repository takes these steps.

enum kob_take {
    KOB_TAKE_RUN,    // run the request and answer it (then kob_record_answered)
    KOB_TAKE_SKIP,   // a stale setting: no run, no acknowledgement
    KOB_TAKE_VOID    // cancelled: no run; set the acknowledge signal (no reply)
};

// A setting of the request signal came: what to do with it. *n receives the
// sequence taken. With a record that is not this version's, every setting
// is run and nothing is written.
static inline kob_take kob_record_take(shared_record *r, uint32_t *n)
{
    *n = 0;
    if (!r || !kob_record_current(r))
        return KOB_TAKE_RUN;
    uint32_t s = kob_record_load(&r->sent);
    *n = s;
    if (s == kob_record_load(&r->taken)) {
        kob_record_add(&r->skipped, 1);
        return KOB_TAKE_SKIP;
    }
    kob_record_store(&r->taken, s);   // before cancel is read
    if (kob_record_load(&r->cancel) == s) {
        kob_record_store(&r->voided, s);
        kob_record_add(&r->voids, 1);
        kob_record_store(&r->acked, s);
        return KOB_TAKE_VOID;
    }
    return KOB_TAKE_RUN;
}

// The reply to n is in the block: written before the acknowledge signal.
static inline void kob_record_answered(shared_record *r, uint32_t n)
{
    if (r && kob_record_current(r) && n != 0)
        kob_record_store(&r->acked, n);
}

// Voids n without running it (a server that stops with n taken and not yet
// answered): then set the acknowledge signal.
static inline void kob_record_void(shared_record *r, uint32_t n)
{
    kob_record_store(&r->voided, n);
    kob_record_add(&r->voids, 1);
    kob_record_store(&r->acked, n);
}

// What a server found when it began on the record.
struct kob_record_start {
    uint32_t epoch;       // its epoch
    uint32_t sent;        // the last request sent
    bool voided;          // the ended server had taken it and never answered: voided
    bool pending;         // sent, and neither taken nor settled: the first the server takes
    bool owed_settled;    // sent == settled: nothing was outstanding
};

// A server begins on the record (fresh, or taking over from one that has
// ended): makes it this version's, writes its identity and epoch, then its
// flags last. A request the ended server took and never answered is voided:
// the caller then sets the acknowledge signal, so that a client still
// waiting for it wakes and returns at once. false when the record is
// another version's (then the server keeps nothing).
static inline bool kob_record_begin(shared_record *r, uint32_t pid, uint32_t created_lo,
                                    uint32_t created_hi, uint32_t flags, kob_record_start *found)
{
    if (!kob_record_claim(r))
        return false;
    found->epoch = kob_record_add(&r->epoch, 1);
    kob_record_store(&r->pid, pid);
    kob_record_store(&r->created_lo, created_lo);
    kob_record_store(&r->created_hi, created_hi);
    kob_record_store(&r->flags, flags);
    uint32_t s = kob_record_load(&r->sent);
    found->sent = s;
    found->owed_settled = kob_record_load(&r->settled) == s;
    uint32_t taken = kob_record_load(&r->taken);
    found->voided = s != 0 && taken == s && kob_record_load(&r->acked) != s;
    found->pending = s != 0 && taken != s && !found->owed_settled;
    if (found->voided)
        kob_record_void(r, s);
    return true;
}

#endif
