// The locked exchange over the exchange record (see exchange.h).
//
// Our server: the record has KEEPS and the process named in it is not known
// to be gone. Before a request is written, the last one (s = sent) must be
// settled: answered or voided (acked == s), withdrawn before the server saw
// it, or owed, and then waited for within the call's own time-out. After
// every wake the record tells whether the acknowledgement is this request's.
//
// Another kind of server (no KEEPS; or ours has ended and none of ours has
// written the record since): a reply is owed while sent != settled, and
// only its acknowledgement, a new setting of the started signal, a person
// (kobctl channel reset) or one long timer settle it.
#include "channel/exchange.h"
#include "os/os.h"

// The last server identity found gone: the check is made once per identity.
static bool gone_known;
static uint32_t gone_pid, gone_lo, gone_hi;

void exchange_forget_gone(void)
{
    gone_known = false;
}

struct budget {
    uint32_t start, ms;
};

static uint32_t time_left(const budget *b)
{
    uint32_t used = os_ticks() - b->start;
    return used < b->ms ? b->ms - used : 0;
}

static uint32_t ld(const volatile uint32_t *w)
{
    return kob_record_load(w);
}

static void st(volatile uint32_t *w, uint32_t v)
{
    kob_record_store(w, v);
}

// Slow paths only: asks the system whether the record's server has ended.
static bool server_gone(shared_record *r)
{
    uint32_t pid = ld(&r->pid), lo = ld(&r->created_lo), hi = ld(&r->created_hi);
    if (pid == 0)
        return false;
    if (gone_known && pid == gone_pid && lo == gone_lo && hi == gone_hi)
        return true;
    if (!os_process_gone(pid, lo, hi))
        return false;
    gone_known = true;
    gone_pid = pid;
    gone_lo = lo;
    gone_hi = hi;
    return true;
}

static bool same_identity(shared_record *r, uint32_t pid, uint32_t lo, uint32_t hi, uint32_t epoch)
{
    return ld(&r->pid) == pid && ld(&r->created_lo) == lo && ld(&r->created_hi) == hi && ld(&r->epoch) == epoch;
}

static bool auto_reset(shared_record *r)
{
    return (ld(&r->flags) & KOB_RECORD_REQUEST_AUTO_RESET) != 0;
}

// Waits for the acknowledgement of n within the time left (signalling the
// request first when `signal`). A wake counts when the record says n was
// answered or voided, when the server keeps no record, or when the record's
// server is gone (another kind of server answers); any other wake is a
// stale setting, waited past. Returns the wait's outcome.
static uint32_t await_ack(const channel *ch, uint32_t n, const budget *b, bool signal)
{
    shared_record *r = ch->record;
    for (;;) {
        uint32_t left = time_left(b);
        uint32_t got = signal ? os_signal_and_wait(ch->request, ch->acknowledge, left)
                              : os_wait(ch->acknowledge, left);
        signal = false;
        if (got != OS_WAIT_OBJECT_0)
            return got == OS_WAIT_FAILED ? EXCHANGE_FAILED : EXCHANGE_TIMEOUT;
        if (!r || !kob_record_kept(r) || ld(&r->acked) == n)
            return EXCHANGE_REPLY;
        if (server_gone(r)) {
            // Another kind of server may be answering now, but only if it
            // took the request: while the request's own setting is still in
            // the signal nobody has it, and this wake was a stray setting
            // left from before. The setting just taken back is made again.
            if (auto_reset(r) && os_wait(ch->request, 0) == OS_WAIT_OBJECT_0) {
                signal = true;
                continue;
            }
            return EXCHANGE_REPLY;
        }
        if (time_left(b) == 0)
            return EXCHANGE_TIMEOUT;
    }
}

enum settle_result { SETTLE_SEND, SETTLE_OWED };

static settle_result settled_now(shared_record *r, uint32_t s)
{
    st(&r->settled, s);
    return SETTLE_SEND;
}

// With a server that keeps no record: s is owed.
static settle_result settle_foreign(const channel *ch, uint32_t s, const budget *b)
{
    shared_record *r = ch->record;
    // A server that started since: every server sets the signal once.
    if (os_wait(ch->started, 0) == OS_WAIT_OBJECT_0)
        return settled_now(r, s);
    if (os_ticks() - ld(&r->sent_ms) >= EXCHANGE_FOREIGN_OWED_MS)
        return settled_now(r, s);
    if (await_ack(ch, s, b, false) == EXCHANGE_REPLY)
        return settled_now(r, s);
    return SETTLE_OWED;
}

// With our server, s neither answered nor settled.
static settle_result settle_ours(const channel *ch, uint32_t s, const budget *b)
{
    shared_record *r = ch->record;
    for (;;) {
        if (ld(&r->acked) == s) {
            // Answered or voided; its acknowledgement may still be pending
            // (its waiter gave up, or died before it took it).
            os_wait(ch->acknowledge, 0);
            return settled_now(r, s);
        }
        if (server_gone(r)) {
            // Any server of ours that takes s from now on voids it.
            st(&r->cancel, s);
            if (ld(&r->taken) == s)
                return settled_now(r, s);   // the ended server took it and will never answer
            uint32_t pid = ld(&r->pid), lo = ld(&r->created_lo), hi = ld(&r->created_hi), epoch = ld(&r->epoch);
            uint32_t w = auto_reset(r) ? os_wait(ch->request, 0) : (uint32_t)OS_WAIT_TIMEOUT;
            if (!same_identity(r, pid, lo, hi, epoch))
                continue;   // a new server has begun: go by what it is
            if (w == OS_WAIT_OBJECT_0) {
                kob_record_add(&r->withdrawals, 1);
                return settled_now(r, s);
            }
            // Its setting is gone: taken by the ended server before it could
            // say so, never made, or taken by a server of another kind that
            // replaced ours.
            return settle_foreign(ch, s, b);
        }
        if (ld(&r->taken) == s) {
            // A reply is owed: wait for it.
            if (await_ack(ch, s, b, false) != EXCHANGE_REPLY)
                return SETTLE_OWED;
            return settled_now(r, s);
        }
        // Not taken: cancel first (a server taking it now voids it), then
        // take the setting back where the signal is auto-reset.
        st(&r->cancel, s);
        uint32_t w = auto_reset(r) ? os_wait(ch->request, 0) : (uint32_t)OS_WAIT_TIMEOUT;
        if (ld(&r->taken) == s)
            continue;   // the server has it: owed after all
        if (w == OS_WAIT_OBJECT_0) {
            kob_record_add(&r->withdrawals, 1);
            return settled_now(r, s);
        }
        // Ambiguous: the server may be taking it right now, or the setting
        // was never made (its sender died first) or was taken back by a
        // client that died before it wrote `settled`. Setting the request
        // signal again settles it: the server either answers s and skips
        // this setting, or takes this setting and voids s.
        if (await_ack(ch, s, b, true) != EXCHANGE_REPLY)
            return SETTLE_OWED;
        return settled_now(r, s);
    }
}

// Called with the lock held, before the block is touched.
static settle_result settle(const channel *ch, const budget *b)
{
    shared_record *r = ch->record;
    if (!r)
        return SETTLE_SEND;
    uint32_t s = ld(&r->sent);
    if (ld(&r->settled) == s)
        return SETTLE_SEND;   // the fast path: nothing outstanding
    return kob_record_kept(r) ? settle_ours(ch, s, b) : settle_foreign(ch, s, b);
}

// The request timed out. With our server it is
// cancelled, and taken back where the signal is auto-reset: when that
// takes a setting and the server has not taken n, it will never run n.
// Otherwise the reply stays owed. With a server that keeps no record, an
// older setting of the started signal is cleared, so that only a server
// starting from now on settles the owed reply.
static void after_timeout(const channel *ch, uint32_t n)
{
    shared_record *r = ch->record;
    if (!r)
        return;
    if (!kob_record_kept(r)) {
        os_wait(ch->started, 0);
        return;
    }
    st(&r->cancel, n);
    if (!auto_reset(r))
        return;
    if (os_wait(ch->request, 0) == OS_WAIT_OBJECT_0 && ld(&r->taken) != n) {
        kob_record_add(&r->withdrawals, 1);
        st(&r->settled, n);
    }
}

static uint32_t send(const channel *ch, const budget *b, const exchange_ops *ops, void *ctx)
{
    shared_record *r = ch->record;
    ops->write(ch->block, ctx);
    uint32_t n = 0;
    if (r) {
        n = kob_record_next(ld(&r->sent));
        st(&r->sent_ms, os_ticks());
        st(&r->sent, n);   // after the whole request, before the signal
    }
    uint32_t got = await_ack(ch, n, b, true);
    if (!r || got == EXCHANGE_FAILED)
        return got;   // a wait that failed: the request went out, its reply is owed
    if (got != EXCHANGE_REPLY) {
        after_timeout(ch, n);
        return got;
    }
    st(&r->settled, n);
    // Voided: the server that took it has ended; the block holds no reply.
    if (kob_record_kept(r) && ld(&r->acked) == n && ld(&r->voided) == n)
        return EXCHANGE_TIMEOUT;
    return EXCHANGE_REPLY;
}

bool exchange_run(const channel *ch, uint32_t lock_ms, uint32_t ack_ms, const exchange_ops *ops, void *ctx)
{
    uint32_t got = os_wait(ch->lock, lock_ms);
    if (got != OS_WAIT_OBJECT_0) {
        if (got == OS_WAIT_ABANDONED)
            os_release_mutex(ch->lock);
        return false;
    }
    channel local = *ch;
    // A record that is not this version's (made by another library
    // version) is not used; a fresh one is made this version's here, under
    // the lock.
    if (local.record && !kob_record_current(local.record) && !kob_record_claim(local.record))
        local.record = nullptr;
    budget b = {os_ticks(), ack_ms};
    uint32_t outcome = EXCHANGE_TIMEOUT;
    // A request goes out only with at least half of its time-out left.
    if (settle(&local, &b) == SETTLE_SEND && 2 * (uint64_t)time_left(&b) >= ack_ms)
        outcome = send(&local, &b, ops, ctx);
    ops->finish(local.block, outcome, ctx);
    os_release_mutex(ch->lock);
    return true;
}
