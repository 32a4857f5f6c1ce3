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

// How the earlier request was settled, for the call log (seen may be NULL).
static settle_result noted(exchange_seen *seen, uint8_t before, settle_result r)
{
    if (seen)
        seen->before = before;
    return r;
}

static settle_result settled_now(shared_record *r, uint32_t s, exchange_seen *seen, uint8_t before)
{
    st(&r->settled, s);
    return noted(seen, before, SETTLE_SEND);
}

// With a server that keeps no record: s is owed.
static settle_result settle_foreign(const channel *ch, uint32_t s, const budget *b, exchange_seen *seen)
{
    shared_record *r = ch->record;
    // A server that started since: every server sets the signal once.
    if (os_wait(ch->started, 0) == OS_WAIT_OBJECT_0)
        return settled_now(r, s, seen, EXCHANGE_BEFORE_RESTARTED);
    if (os_ticks() - ld(&r->sent_ms) >= EXCHANGE_FOREIGN_OWED_MS)
        return settled_now(r, s, seen, EXCHANGE_BEFORE_EXPIRED);
    if (await_ack(ch, s, b, false) == EXCHANGE_REPLY)
        return settled_now(r, s, seen, EXCHANGE_BEFORE_LATE);
    return noted(seen, EXCHANGE_BEFORE_OWED, SETTLE_OWED);
}

// With our server, s neither answered nor settled.
static settle_result settle_ours(const channel *ch, uint32_t s, const budget *b, exchange_seen *seen)
{
    shared_record *r = ch->record;
    for (;;) {
        if (ld(&r->acked) == s) {
            // Answered or voided; its acknowledgement may still be pending
            // (its waiter gave up, or died before it took it).
            os_wait(ch->acknowledge, 0);
            return settled_now(r, s, seen, EXCHANGE_BEFORE_LATE);
        }
        if (server_gone(r)) {
            // Any server of ours that takes s from now on voids it.
            st(&r->cancel, s);
            if (ld(&r->taken) == s)   // the ended server took it and will never answer
                return settled_now(r, s, seen, EXCHANGE_BEFORE_GONE);
            uint32_t pid = ld(&r->pid), lo = ld(&r->created_lo), hi = ld(&r->created_hi), epoch = ld(&r->epoch);
            uint32_t w = auto_reset(r) ? os_wait(ch->request, 0) : (uint32_t)OS_WAIT_TIMEOUT;
            if (!same_identity(r, pid, lo, hi, epoch))
                continue;   // a new server has begun: go by what it is
            if (w == OS_WAIT_OBJECT_0) {
                kob_record_add(&r->withdrawals, 1);
                return settled_now(r, s, seen, EXCHANGE_BEFORE_WITHDRAWN);
            }
            // Its setting is gone: taken by the ended server before it could
            // say so, never made, or taken by a server of another kind that
            // replaced ours.
            return settle_foreign(ch, s, b, seen);
        }
        if (ld(&r->taken) == s) {
            // A reply is owed: wait for it.
            if (await_ack(ch, s, b, false) != EXCHANGE_REPLY)
                return noted(seen, EXCHANGE_BEFORE_OWED, SETTLE_OWED);
            return settled_now(r, s, seen, EXCHANGE_BEFORE_LATE);
        }
        // Not taken: cancel first (a server taking it now voids it), then
        // take the setting back where the signal is auto-reset.
        st(&r->cancel, s);
        uint32_t w = auto_reset(r) ? os_wait(ch->request, 0) : (uint32_t)OS_WAIT_TIMEOUT;
        if (ld(&r->taken) == s)
            continue;   // the server has it: owed after all
        if (w == OS_WAIT_OBJECT_0) {
            kob_record_add(&r->withdrawals, 1);
            return settled_now(r, s, seen, EXCHANGE_BEFORE_WITHDRAWN);
        }
        // Ambiguous: the server may be taking it right now, or the setting
        // was never made (its sender died first) or was taken back by a
        // client that died before it wrote `settled`. Setting the request
        // signal again settles it: the server either answers s and skips
        // this setting, or takes this setting and voids s.
        if (await_ack(ch, s, b, true) != EXCHANGE_REPLY)
            return noted(seen, EXCHANGE_BEFORE_OWED, SETTLE_OWED);
        return settled_now(r, s, seen, EXCHANGE_BEFORE_CANCELLED);
    }
}

// Called with the lock held, before the block is touched.
static settle_result settle(const channel *ch, const budget *b, exchange_seen *seen)
{
    shared_record *r = ch->record;
    if (!r)
        return SETTLE_SEND;
    uint32_t s = ld(&r->sent);
    if (ld(&r->settled) == s)
        return SETTLE_SEND;   // the fast path: nothing outstanding
    if (seen)
        seen->before_seq = s;
    return kob_record_kept(r) ? settle_ours(ch, s, b, seen) : settle_foreign(ch, s, b, seen);
}

// The request timed out. With our server it is
// cancelled, and taken back where the signal is auto-reset: when that
// takes a setting and the server has not taken n, it will never run n.
// Otherwise the reply stays owed. With a server that keeps no record, an
// older setting of the started signal is cleared, so that only a server
// starting from now on settles the owed reply.
// Returns true when the request was taken back.
static bool after_timeout(const channel *ch, uint32_t n)
{
    shared_record *r = ch->record;
    if (!r)
        return false;
    if (!kob_record_kept(r)) {
        os_wait(ch->started, 0);
        return false;
    }
    st(&r->cancel, n);
    if (!auto_reset(r))
        return false;
    if (os_wait(ch->request, 0) == OS_WAIT_OBJECT_0 && ld(&r->taken) != n) {
        kob_record_add(&r->withdrawals, 1);
        st(&r->settled, n);
        return true;
    }
    return false;
}

// What became of a request that went out, for the call log.
static uint32_t sent_as(exchange_seen *seen, uint32_t n, uint32_t got, uint8_t fate)
{
    if (seen) {
        seen->woke_us = os_monotonic_us();
        seen->sent_seq = n;
        seen->ack = got == EXCHANGE_REPLY ? (uint32_t)OS_WAIT_OBJECT_0
                    : got == EXCHANGE_FAILED ? OS_WAIT_FAILED
                                             : (uint32_t)OS_WAIT_TIMEOUT;
        seen->fate = fate;
    }
    if (fate == EXCHANGE_SENT_ANSWERED)
        return EXCHANGE_REPLY;
    return got == EXCHANGE_FAILED ? got : (uint32_t)EXCHANGE_TIMEOUT;
}

static uint32_t send(const channel *ch, const budget *b, const exchange_ops *ops, void *ctx, exchange_seen *seen)
{
    shared_record *r = ch->record;
    ops->write(ch->block, ctx);
    uint32_t n = 0;
    if (r) {
        n = kob_record_next(ld(&r->sent));
        st(&r->sent_ms, os_ticks());
        st(&r->sent, n);   // after the whole request, before the signal
    }
    if (seen)
        seen->sent_us = os_monotonic_us();
    uint32_t got = await_ack(ch, n, b, true);
    if (got == EXCHANGE_FAILED)   // a wait that failed: the request went out, its reply is owed
        return sent_as(seen, n, got, EXCHANGE_SENT_OWED);
    if (!r)
        return sent_as(seen, n, got, got == EXCHANGE_REPLY ? EXCHANGE_SENT_ANSWERED : EXCHANGE_SENT_OWED);
    if (got != EXCHANGE_REPLY) {
        bool withdrawn = after_timeout(ch, n);
        return sent_as(seen, n, got, withdrawn ? EXCHANGE_SENT_WITHDRAWN : EXCHANGE_SENT_OWED);
    }
    st(&r->settled, n);
    // Voided: the server that took it has ended; the block holds no reply.
    if (kob_record_kept(r) && ld(&r->acked) == n && ld(&r->voided) == n)
        return sent_as(seen, n, got, EXCHANGE_SENT_VOIDED);
    return sent_as(seen, n, got, EXCHANGE_SENT_ANSWERED);
}

bool exchange_run(const channel *ch, uint32_t lock_ms, uint32_t ack_ms, const exchange_ops *ops, void *ctx,
                  exchange_seen *seen)
{
    if (seen) {
        *seen = exchange_seen();
        seen->start_us = os_monotonic_us();
    }
    uint32_t got = os_wait(ch->lock, lock_ms);
    if (seen) {
        seen->lock = got;
        seen->locked_us = seen->settled_us = os_monotonic_us();
    }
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
    bool may_send = settle(&local, &b, seen) == SETTLE_SEND;
    if (seen)
        seen->settled_us = os_monotonic_us();
    // A request goes out only with at least half of its time-out left.
    if (may_send && 2 * (uint64_t)time_left(&b) >= ack_ms)
        outcome = send(&local, &b, ops, ctx, seen);
    else if (seen && may_send)
        seen->short_of_time = true;
    ops->finish(local.block, outcome, ctx);
    os_release_mutex(ch->lock);
    return true;
}
