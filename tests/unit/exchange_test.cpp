// The locked exchange against the double's server on a virtual clock: late
// replies at every phase, clients that die at the moments that matter, the
// withdraw, a manual-reset request signal, a server that keeps no record, a
// new server taking over, stale acknowledgements, the half-time-out rule,
// and the register and unregister requests. In every case a call returns 0
// only with its own reply, every call that returned 0 was run by the
// server, the server runs nothing that no client sent and nothing twice,
// and the block is never written while the server works on a request.
#include "unit_fixture.h"
#include "channel/exchange.h"

#include <set>

using namespace unit;

namespace {

const uint32_t START_TICKS = 100000;
const uint32_t NEVER = dbl::model::NEVER;
const uint32_t DROP = dbl::model::DROP;

struct call_made {
    int32_t device;
    int32_t status;
    int32_t out;
    uint32_t took_ms;
};

// A call that follows another: `gap_ms` after the previous one returned,
// what it returns, and whether its request reaches the server.
struct late_step {
    uint32_t gap_ms;
    int32_t status;
    bool sent;
};

class Exchange : public ::testing::Test {
public:
    dbl::model *m = nullptr;
    std::vector<call_made> made;
    std::set<int32_t> sent_devices;   // devices some client put into a request
    int32_t next_device = 100;

    void start(bool keeps = true, bool auto_reset = true)
    {
        dbl::reset();
        dbl::s.ticks = START_TICKS;
        m = &dbl::model_install(keeps, auto_reset);
        ASSERT_TRUE(link_attach(MODULE));
        ASSERT_EQ(1u, m->runs.size());
        EXPECT_EQ(KOB_CMD_REGISTER, m->runs[0].code);
        m->runs.clear();
        dbl::s.calls.clear();
    }

    void TearDown() override
    {
        dbl::s.fail_at = 0;
        if (dbl::model_now()) {
            link_detach(MODULE);
            dbl::model_remove();
        }
    }

    static exchange_record &rec() { return dbl::record(); }

    // Q4GetPosition with a device of its own, so that its reply is told
    // from every other.
    call_made call()
    {
        call_made c;
        c.device = next_device++;
        sent_devices.insert(c.device);
        c.out = UNTOUCHED;
        uint32_t t0 = dbl::s.ticks;
        c.status = Q4GetPosition(c.device, &c.out);
        c.took_ms = dbl::s.ticks - t0;
        made.push_back(c);
        return c;
    }

    // What a client killed at a moment of its exchange leaves: its request
    // written and `sent` moved on, the signal set or not.
    int32_t dead_client_sends(bool signal)
    {
        int32_t device = next_device++;
        sent_devices.insert(device);
        kob_block_set_word(dbl::s.block, KOB_OFF_CODE, 28);
        kob_block_set_word(dbl::s.block, KOB_OFF_WORD4, device);
        rec().sent_ms = dbl::s.ticks;
        rec().sent = kob_record_next(rec().sent);
        if (signal) {
            m->request_set = true;
            dbl::model_advance(0);
        }
        return device;
    }

    // The calls of `steps`, one after another: each returns its status
    // (a time-out with the wait's text) and reaches the server or not.
    void expect_steps(const std::vector<late_step> &steps)
    {
        for (size_t i = 0; i < steps.size(); i++) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            dbl::model_advance(steps[i].gap_ms);
            call_made k = call();
            EXPECT_EQ(steps[i].status, k.status);
            EXPECT_EQ(steps[i].sent ? 1 : 0, runs_of(k.device));
            if (k.status == 258) {
                EXPECT_EQ(BANNER + MSG_WAIT, fetch_error());
            }
        }
    }

    int runs_of(int32_t device) const
    {
        int n = 0;
        for (const dbl::model::run &r : m->runs)
            n += r.code == 28 && r.word4 == device;
        return n;
    }

    // The three checks of every case.
    void expect_sound()
    {
        EXPECT_EQ(std::vector<std::string>(), m->violations);
        for (const call_made &c : made) {
            SCOPED_TRACE("call with device " + std::to_string(c.device));
            if (c.status == 0) {
                EXPECT_EQ(dbl::model::reply_for(c.device), c.out) << "0 without its own reply";
                EXPECT_EQ(1, runs_of(c.device)) << "0, but the server did not run it";
            } else {
                EXPECT_EQ(UNTOUCHED, c.out) << "out-parameter written without its reply";
            }
            EXPECT_LE(c.took_ms, 1000u) << "blocked longer than its acknowledge time-out";
        }
        for (const dbl::model::run &r : m->runs) {
            if (r.code == KOB_CMD_REGISTER || r.code == KOB_CMD_UNREGISTER)
                continue;
            EXPECT_EQ(28, r.code);
            EXPECT_EQ(1u, sent_devices.count(r.word4)) << "the server ran a request nobody sent";
            EXPECT_EQ(1, runs_of(r.word4)) << "the server ran a request twice";
        }
        EXPECT_EQ(0, dbl::count("reset_event")) << "the library reset a signal";
        EXPECT_FALSE(dbl::s.lock_owned);
    }
};

// ---- late replies at every phase -----------------------------------------

// The first call's reply comes `first_delay` ms after its request (its
// acknowledge time-out is 1000 ms); calls follow one after another, each
// `gap` ms after the previous one returned.

struct late_case {
    const char *what;
    uint32_t first_delay;
    std::vector<late_step> next;
};

const late_case late_cases[] = {
    {"in time", 900, {{0, 0, true}}},
    {"late, comes with more than half of the next call's wait left", 1400, {{0, 0, true}}},
    {"late, comes with exactly half left", 1500, {{0, 0, true}}},
    {"late, comes with less than half left", 1501, {{0, 258, false}, {0, 0, true}}},
    {"later than the old window of twice the time-out", 2500,
     {{0, 258, false}, {0, 0, true}, {0, 0, true}}},
    {"far later", 10000,
     // the last wait ends as the reply comes: nothing left to send in
     {{0, 258, false}, {2000, 258, false}, {2000, 258, false}, {1000, 258, false}, {0, 0, true}}},
    {"never: an owed reply does not expire by time", NEVER,
     {{0, 258, false}, {5000, 258, false}, {30000, 258, false}, {60000, 258, false}, {600000, 258, false}}},
};

class LateReply : public Exchange, public ::testing::WithParamInterface<late_case> {};

TEST_P(LateReply, EveryCallGetsItsOwnReplyOrSendsNothing)
{
    const late_case &c = GetParam();
    start();
    m->delays = {c.first_delay};
    call_made first = call();
    EXPECT_EQ(c.first_delay <= 1000 ? 0 : 258, first.status);
    expect_steps(c.next);
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Exchange, LateReply, ::testing::ValuesIn(late_cases),
                         [](const ::testing::TestParamInfo<late_case> &i) { return param_name(i.param.what); });

// The same late reply, with a call whose own reply then comes late too: its
// own wait ends first, and the call after it finds its reply owed.
TEST_F(Exchange, ACallThatWaitedForAnOwedReplyCanOweItsOwnInTurn)
{
    start();
    m->delays = {1300, 900};
    EXPECT_EQ(258, call().status);
    call_made second = call();   // waits 300 ms, sends with 700 left, answered at 900
    EXPECT_EQ(258, second.status);
    EXPECT_EQ(1, runs_of(second.device));
    EXPECT_EQ(rec().taken, rec().sent);
    EXPECT_NE(rec().acked, rec().sent);
    call_made third = call();   // the second's reply comes 200 ms into its wait
    EXPECT_EQ(0, third.status);
    EXPECT_EQ(200u + 0u, third.took_ms);
    expect_sound();
}

// ---- clients that die inside an exchange -----------------------------------

// A client killed at one moment of its exchange leaves the record and the
// signals as they were then; the next call settles what it finds and gets
// its own reply.
struct dying_case {
    const char *what;
    bool auto_reset;
    void (*leave)(Exchange *t, dbl::model *m);
    int voids;          // requests the server voided on the way
    bool dead_run;      // the dead client's request was run
    uint32_t took_ms;   // how long the next call took
};

const dying_case dying_cases[] = {
    {"(a) after sent, before the signal", true,
     [](Exchange *t, dbl::model *) { t->dead_client_sends(false); }, 1, false, 0},
    {"(a) after sent, before the signal, manual-reset request signal", false,
     [](Exchange *t, dbl::model *) { t->dead_client_sends(false); }, 1, false, 0},
    {"(b) after its wait returned 0, before settled", true,
     [](Exchange *t, dbl::model *m) {
         t->dead_client_sends(true);
         m->ack_set = false;   // the dead client's wait took it
     },
     0, true, 0},
    {"its wait gave up, the reply came afterwards", true,
     [](Exchange *t, dbl::model *) { t->dead_client_sends(true); }, 0, true, 0},
    {"a withdrawer killed after its zero-time wait", true,
     [](Exchange *t, dbl::model *m) {
         m->resume_at = dbl::s.ticks + 1000000;   // the server does not take it
         t->dead_client_sends(true);
         m->request_set = false;                  // the withdrawer's wait took the setting
         m->resume_at = 0;
     },
     1, false, 0},
    {"killed 300 ms into a 600 ms call", true,
     [](Exchange *t, dbl::model *m) {
         m->delays = {600};
         t->dead_client_sends(true);
         dbl::model_advance(300);
     },
     0, true, 300},
};

class DyingHolder : public Exchange, public ::testing::WithParamInterface<dying_case> {};

TEST_P(DyingHolder, TheNextCallSettlesItAndGetsItsOwnReply)
{
    const dying_case &c = GetParam();
    start(true, c.auto_reset);
    call();   // the channel in use before
    uint32_t dead_seq = kob_record_next(rec().sent);
    int32_t dead_device = next_device;
    c.leave(this, m);
    ASSERT_EQ(dead_seq, rec().sent);
    call_made next = call();
    EXPECT_EQ(0, next.status);
    EXPECT_EQ(c.took_ms, next.took_ms);
    EXPECT_EQ(c.voids, m->voids);
    EXPECT_EQ(c.dead_run ? 1 : 0, runs_of(dead_device));
    EXPECT_EQ(rec().sent, rec().settled);
    EXPECT_EQ(0, call().status);
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Exchange, DyingHolder, ::testing::ValuesIn(dying_cases),
                         [](const ::testing::TestParamInfo<dying_case> &i) { return param_name(i.param.what); });

// ---- the withdraw ----------------------------------------------------------

struct withdraw_case {
    const char *what;
    bool auto_reset;
    uint32_t resume_after;   // the server waits on the request signal only after this
    uint32_t take_lag;       // and reads `sent` this long after its wake
    uint32_t delay;
    bool withdrawn;          // the timed-out call took its request back
    bool run;                // the server ran it all the same
};

const withdraw_case withdraw_cases[] = {
    {"not taken: taken back, never run", true, 5000, 0, 0, true, false},
    {"taken: owed, answered late", true, 0, 0, 1500, false, true},
    {"woken but not yet taken: cancelled, voided", true, 0, 1200, 0, false, false},
    {"manual-reset signal, not taken: cancelled, voided when taken", false, 5000, 0, 0, false, false},
    {"manual-reset signal, taken: owed", false, 0, 0, 1500, false, true},
};

class Withdraw : public Exchange, public ::testing::WithParamInterface<withdraw_case> {};

TEST_P(Withdraw, ATimedOutRequestIsTakenBackOnlyWhenTheServerNeverSawIt)
{
    const withdraw_case &c = GetParam();
    start(true, c.auto_reset);
    m->resume_at = dbl::s.ticks + c.resume_after;
    m->take_lag_ms = c.take_lag;
    m->delays = {c.delay};
    call_made first = call();
    EXPECT_EQ(258, first.status);
    EXPECT_EQ(c.withdrawn, rec().settled == rec().sent);
    EXPECT_EQ(c.withdrawn ? 1u : 0u, rec().withdrawals);
    m->take_lag_ms = 0;
    dbl::model_advance(5000);
    EXPECT_EQ(c.run ? 1 : 0, runs_of(first.device));
    call_made next = call();
    EXPECT_EQ(0, next.status);
    EXPECT_EQ(0u, next.took_ms) << "the next call waited";
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Exchange, Withdraw, ::testing::ValuesIn(withdraw_cases),
                         [](const ::testing::TestParamInfo<withdraw_case> &i) { return param_name(i.param.what); });

// A second setting of the request signal (a stale one the server took
// while the call's request was already in the block, so that the call's
// own setting stayed pending): taking that setting back is no withdraw,
// since the server has the request. The record says so (taken), and the
// reply stays owed.
TEST_F(Exchange, ASettingTakenBackWhileTheServerRunsTheRequestIsNoWithdraw)
{
    start();
    m->delays = {1500};
    m->at.push_back({dbl::s.ticks + 10, [] { dbl::model_now()->request_set = true; }});
    call_made first = call();
    EXPECT_EQ(258, first.status);
    EXPECT_NE(rec().settled, rec().sent) << "taken for a withdraw while the server ran it";
    EXPECT_EQ(0u, rec().withdrawals);
    call_made next = call();
    EXPECT_EQ(0, next.status);
    EXPECT_EQ(500u, next.took_ms);
    EXPECT_EQ(1, runs_of(first.device));
    expect_sound();
}

// A manual-reset request signal: a zero-time wait on it returns 0 and
// takes nothing back, so the library never counts that as a withdraw.
TEST_F(Exchange, ManualResetSignalIsNeverTakenForAWithdraw)
{
    start(true, false);
    m->resume_at = dbl::s.ticks + 1500;
    call_made first = call();
    EXPECT_EQ(258, first.status);
    EXPECT_EQ(0, dbl::count("wait", dbl::REQUEST)) << "a withdraw was tried";
    EXPECT_NE(rec().settled, rec().sent);
    EXPECT_EQ(rec().sent, rec().cancel);
    call_made next = call();   // the server takes the first at 1500: voids it
    EXPECT_EQ(0, next.status);
    EXPECT_EQ(500u, next.took_ms);
    EXPECT_EQ(0, runs_of(first.device));
    EXPECT_EQ(1, m->voids);
    expect_sound();
}

// ---- stale acknowledgements --------------------------------------------------

// An acknowledgement left over (a void nobody waited for, a late reply
// whose waiter died) wakes the next call at once; the record says it is
// not this call's, and the call waits on for its own.
struct stale_case {
    const char *what;
    uint32_t delay;
    int32_t status;
};

const stale_case stale_cases[] = {
    {"own reply comes", 300, 0},
    {"own reply comes late", 1500, 258},
};

class StaleAck : public Exchange, public ::testing::WithParamInterface<stale_case> {};

TEST_P(StaleAck, IsNotTakenForTheReply)
{
    const stale_case &c = GetParam();
    start();
    call();
    m->ack_set = true;   // a stray acknowledgement
    m->delays = {c.delay};
    call_made k = call();
    EXPECT_EQ(c.status, k.status);
    EXPECT_EQ(c.status == 0 ? c.delay : 1000u, k.took_ms);
    EXPECT_GE(dbl::count("wait", dbl::ACKNOWLEDGE), 2) << "the stale wake was not waited past";
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Exchange, StaleAck, ::testing::ValuesIn(stale_cases),
                         [](const ::testing::TestParamInfo<stale_case> &i) { return param_name(i.param.what); });

// A setting of the request signal whose `sent` the server has taken is
// skipped: the server never runs the reply in the block as a request.
TEST_F(Exchange, AStaleRequestSettingIsSkipped)
{
    start();
    call();
    m->request_set = true;   // set again by a client that died, after its reply
    dbl::model_advance(0);
    EXPECT_EQ(1, m->skips);
    EXPECT_EQ(1u, rec().skipped);
    EXPECT_EQ(0, call().status);
    expect_sound();
}

// ---- a new server taking over ------------------------------------------------

struct takeover_case {
    const char *what;
    uint32_t delay;            // of the call's request, by the old server
    uint32_t resume_after;     // the old server takes requests only after this
    uint32_t takeover_at;      // ms into the call: the old server ends, a new one begins
    int32_t status;
    uint32_t took_ms;
    bool voided;               // the new server voided the old server's taken request
};

const takeover_case takeover_cases[] = {
    {"taken, unanswered: voided, the waiting call returns at once", NEVER, 0, 300, 258, 300, true},
    {"pending, never taken: served by the new server", 0, 5000, 300, 0, 300, false},
};

class Takeover : public Exchange, public ::testing::WithParamInterface<takeover_case> {};

TEST_P(Takeover, WhileACallWaits)
{
    const takeover_case &c = GetParam();
    start();
    uint32_t epoch = rec().epoch;
    m->delays = {c.delay};
    m->resume_at = dbl::s.ticks + c.resume_after;
    kob_record_start found = {};
    m->at.push_back({dbl::s.ticks + c.takeover_at, [&found] { found = dbl::model_takeover(); }});
    call_made k = call();
    EXPECT_EQ(c.status, k.status);
    EXPECT_EQ(c.took_ms, k.took_ms);
    EXPECT_EQ(c.voided, found.voided);
    EXPECT_EQ(epoch + 1, rec().epoch);
    EXPECT_EQ(4243u, rec().pid);
    EXPECT_EQ(0, call().status);
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Exchange, Takeover, ::testing::ValuesIn(takeover_cases),
                         [](const ::testing::TestParamInfo<takeover_case> &i) { return param_name(i.param.what); });

// The old server took a request and ended with nobody waiting: the new one
// voids it, and its acknowledgement, pending, is taken by the next call's
// settle, not by its wait.
TEST_F(Exchange, TakeoverVoidsARequestNobodyWaitsFor)
{
    start();
    m->delays = {NEVER};
    EXPECT_EQ(258, call().status);
    kob_record_start found = dbl::model_takeover();
    EXPECT_TRUE(found.voided);
    EXPECT_EQ(rec().sent, rec().voided);
    call_made k = call();
    EXPECT_EQ(0, k.status);
    EXPECT_EQ(0u, k.took_ms);
    expect_sound();
}

// ---- the server has ended ------------------------------------------------

// Ours ends and no server of ours writes the record again. A request it
// took is given up; one it never took is taken back; the next calls go to
// whatever server runs then.
struct gone_case {
    const char *what;
    uint32_t delay, resume_after;
    bool foreign_replaces;   // a server that keeps no record takes over
    int32_t next_status;     // the call after the server ended
};

const gone_case gone_cases[] = {
    {"it took the request: none replaces it", NEVER, 0, false, 258},
    {"it never took the request: none replaces it", 0, 5000, false, 258},
    {"it took the request: another kind of server replaces it", NEVER, 0, true, 0},
    {"it never took the request: another kind of server replaces it", 0, 5000, true, 0},
};

class ServerGone : public Exchange, public ::testing::WithParamInterface<gone_case> {};

TEST_P(ServerGone, TheNextCallsGoOn)
{
    const gone_case &c = GetParam();
    start();
    m->delays = {c.delay};
    m->resume_at = dbl::s.ticks + c.resume_after;
    call_made first = call();
    EXPECT_EQ(258, first.status);
    if (c.foreign_replaces) {
        dbl::model_takeover(false);
        m->request_set = false;   // a setting pending, taken back by the first call's withdraw
        call_made k = call();
        EXPECT_EQ(c.next_status, k.status);
        EXPECT_EQ(0, call().status);
        // The gone check is made once for the ended server, not per call.
        EXPECT_LE(dbl::count("process_gone"), 1);
    } else {
        dbl::model_kill();
        call_made k = call();
        EXPECT_EQ(c.next_status, k.status);
        EXPECT_EQ(1000u, k.took_ms) << "it was sent, and waited its time-out";
        dbl::model_takeover();
        EXPECT_EQ(0, call().status);
    }
    EXPECT_EQ(0, runs_of(first.device) * (c.delay == NEVER ? 0 : 1)) << "a request taken back was run";
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Exchange, ServerGone, ::testing::ValuesIn(gone_cases),
                         [](const ::testing::TestParamInfo<gone_case> &i) { return param_name(i.param.what); });

// Ours ends with a stray acknowledgement still set, and no server takes its
// place: the wake that setting gives is no answer (the call's own request
// is still in the request signal, taken by nobody), so the call must not
// read its own request back as a reply.
TEST_F(Exchange, AStrayAcknowledgementIsNoAnswerOnceTheServerHasEnded)
{
    start();
    EXPECT_EQ(0, call().status);
    dbl::model_kill();
    m->ack_set = true;
    call_made k = call();
    EXPECT_EQ(258, k.status);
    EXPECT_EQ(UNTOUCHED, k.out);
    dbl::model_takeover();
    EXPECT_EQ(0, call().status);
    expect_sound();
}

// A reused process id is not the ended server: its creation time differs.
TEST_F(Exchange, AReusedProcessIdCountsAsGone)
{
    start();
    uint32_t asked_lo = 0;
    dbl::s.process_gone = [&asked_lo](uint32_t, uint32_t lo, uint32_t) {
        asked_lo = lo;
        return lo != 99;   // the process with that id now was created at 99
    };
    m->delays = {NEVER};
    EXPECT_EQ(258, call().status);
    dbl::model_kill();
    call_made k = call();   // gone: the taken request is given up, this one is sent
    EXPECT_EQ(258, k.status);
    EXPECT_EQ(11u, asked_lo);
    EXPECT_EQ(rec().sent, rec().cancel);
    expect_sound();
}

// ---- a server that keeps no record -------------------------------------------

struct foreign_case {
    const char *what;
    uint32_t first_delay;
    void (*then)(dbl::model *m);   // before the calls that follow
    std::vector<late_step> next;
};

const foreign_case foreign_cases[] = {
    {"late reply, next call waits for it", 1400, nullptr, {{0, 0, true}}},
    {"no reply: owed until 60 s after its request", DROP, nullptr,
     {{0, 258, false}, {30000, 258, false}, {26000, 258, false}, {0, 0, true}}},
    {"no reply, then a new server sets the started signal", NEVER,
     [](dbl::model *) { dbl::model_takeover(false); },
     {{0, 0, true}, {0, 0, true}}},
    {"no reply, then a person resets the channel", NEVER,
     [](dbl::model *m) {
         dbl::model_takeover(false);
         m->started_set = false;   // its start was not seen
         dbl::record().settled = dbl::record().sent;
     },
     {{0, 0, true}}},
};

class ForeignServer : public Exchange, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(ForeignServer, OwedUntilItsAcknowledgementOrAWayOut)
{
    const foreign_case &c = GetParam();
    start(false);
    m->started_set = true;   // its start, long ago: cleared by the first time-out
    m->delays = {c.first_delay};
    EXPECT_EQ(c.first_delay <= 1000 ? 0 : 258, call().status);
    if (c.then)
        c.then(m);
    expect_steps(c.next);
    EXPECT_EQ(0u, rec().flags);
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Exchange, ForeignServer, ::testing::ValuesIn(foreign_cases),
                         [](const ::testing::TestParamInfo<foreign_case> &i) { return param_name(i.param.what); });

// ---- the fast path and the record itself ---------------------------------------

TEST_F(Exchange, FastPathMakesNoExtraSystemCall)
{
    start();
    call();
    dbl::s.calls.clear();
    dbl::s.os_calls = 0;
    EXPECT_EQ(0, call().status);
    EXPECT_EQ(3, dbl::s.os_calls);   // lock, signal-and-wait, release
    EXPECT_EQ(rec().sent, rec().settled);
    EXPECT_EQ(rec().sent, rec().acked);
    EXPECT_EQ(rec().sent, rec().taken);
    expect_sound();
}

TEST_F(Exchange, SequenceSkipsZeroWhenItWraps)
{
    start();
    rec().sent = rec().settled = rec().taken = rec().acked = 0xFFFFFFFFu;
    EXPECT_EQ(0, call().status);
    EXPECT_EQ(1u, rec().sent);
    EXPECT_EQ(1u, rec().acked);
    EXPECT_EQ(0, call().status);
    EXPECT_EQ(2u, rec().sent);
    expect_sound();
}

// A record made by the library (no server of ours made it) is made this
// version's under the lock; one of another version is left alone and not
// used: the calls go on as with no record.
TEST(ExchangeRecord, MadeUnderTheLockOrLeftAloneWhenAnotherVersions)
{
    for (uint32_t version : {0u, 7u}) {
        SCOPED_TRACE(version);
        dbl::reset();
        dbl::s.on_request = [](unsigned char *b) { kob_block_set_word(b, KOB_OFF_CODE, 0); };
        if (version) {
            dbl::s.exists[dbl::EXCHANGE] = true;
            dbl::record().magic = KOB_RECORD_MAGIC;
            dbl::record().version = version;
        }
        ASSERT_TRUE(link_attach(MODULE));
        EXPECT_EQ(KOB_RECORD_MAGIC, dbl::record().magic);
        EXPECT_EQ(version ? version : (uint32_t)KOB_RECORD_VERSION, dbl::record().version);
        EXPECT_EQ(1u, dbl::record().clients);
        int32_t p;
        EXPECT_EQ(0, Q4GetPosition(1, &p));
        EXPECT_EQ(version ? 0u : 2u, dbl::record().sent);
        dbl::s.open[dbl::EXCHANGE]++;   // another client keeps it
        link_detach(MODULE);
        EXPECT_EQ(0u, dbl::record().clients);
        dbl::s.on_request = nullptr;
    }
}

// ---- register and unregister -------------------------------------------------

// They take the same locked exchange as every call: with a reply owed they
// wait for it first, and the unregister gives up within its 5000 ms.
struct link_case {
    const char *what;
    uint32_t owed_delay;   // the reply owed when the request is made
    bool sent;
};

const link_case link_cases[] = {
    {"owed reply comes", 2500, true},
    {"owed reply never comes", NEVER, false},
};

class LinkRequests : public Exchange, public ::testing::WithParamInterface<link_case> {};

TEST_P(LinkRequests, SettleAnOwedReplyFirst)
{
    const link_case &c = GetParam();
    start();
    m->delays = {c.owed_delay};
    EXPECT_EQ(258, call().status);
    uint32_t t0 = dbl::s.ticks;
    link_detach(MODULE);
    EXPECT_LE(dbl::s.ticks - t0, 5000u);
    bool unregistered = !m->runs.empty() && m->runs.back().code == KOB_CMD_UNREGISTER;
    EXPECT_EQ(c.sent, unregistered);
    if (c.owed_delay == NEVER)
        dbl::model_takeover();
    m->runs.clear();
    ASSERT_TRUE(link_attach(MODULE));
    ASSERT_EQ(1u, m->runs.size());
    EXPECT_EQ(KOB_CMD_REGISTER, m->runs[0].code);
    EXPECT_EQ(std::vector<std::string>(), m->violations);
}

INSTANTIATE_TEST_SUITE_P(Exchange, LinkRequests, ::testing::ValuesIn(link_cases),
                         [](const ::testing::TestParamInfo<link_case> &i) { return param_name(i.param.what); });

// ---- faults of the system calls ----------------------------------------------

// Fails the n-th fallible OS call of a call that starts with a reply owed,
// for every n: the lock is released, and the calls after it get their own
// replies or send nothing, with the server never running a request twice
// or one nobody sent.
TEST_F(Exchange, FailingEachOsCallInTurnLeavesTheChannelInStep)
{
    const uint32_t scripts[][2] = {{1400, 0}, {NEVER, 0}, {1200, 1500}};
    for (const auto &script : scripts) {
        for (int n = 1;; n++) {
            SCOPED_TRACE("script " + std::to_string(script[0]) + ", failing call " + std::to_string(n));
            ASSERT_LT(n, 20);
            TearDown();
            made.clear();
            sent_devices.clear();
            start();
            m->delays = {script[0], script[1]};
            EXPECT_EQ(258, call().status);
            dbl::s.fallible_calls = 0;
            dbl::s.fail_at = n;
            call();
            bool injected = dbl::s.fallible_calls >= n;
            dbl::s.fail_at = 0;
            EXPECT_FALSE(dbl::s.lock_owned);
            m->delays.clear();
            if (script[0] == NEVER)
                dbl::model_takeover();
            dbl::model_advance(3000);
            call_made k = call();
            EXPECT_EQ(0, k.status);
            expect_sound();
            if (!injected)
                break;
        }
    }
}

} // namespace

namespace {

// `sent` is written after the whole request and before the signal, with
// its clock; `settled` once the acknowledgement is taken. Without any
// record (it could not be had) a call still goes out, and no signal is
// ever reset.
TEST(ExchangeRecord, SentBeforeTheSignalSettledAfterTheAcknowledgement)
{
    dbl::reset();
    dbl::s.ticks = 5000;
    dbl::s.on_request = [](unsigned char *b) { kob_block_set_word(b, KOB_OFF_CODE, 0); };
    ASSERT_TRUE(link_attach(MODULE));
    exchange_record during = {};
    int32_t code_during = 0;
    dbl::s.on_request = [&](unsigned char *b) {
        during = dbl::record();
        code_during = kob_block_word(b, KOB_OFF_CODE);
        kob_block_set_word(b, KOB_OFF_CODE, 0);
    };
    EXPECT_EQ(0, SetBaudRate(9600));
    EXPECT_EQ(9, code_during);
    EXPECT_EQ(2u, during.sent);
    EXPECT_EQ(1u, during.settled);
    EXPECT_EQ(5000u, during.sent_ms);
    EXPECT_EQ(2u, dbl::record().settled);
    link_detach(MODULE);
    dbl::s.on_request = nullptr;
}

TEST(ExchangeRecord, WithoutOneACallStillGoesOutAndNothingIsReset)
{
    dbl::reset();
    dbl::s.exchange_create_fails = true;
    dbl::s.on_request = [](unsigned char *b) { kob_block_set_word(b, KOB_OFF_CODE, 0); };
    ASSERT_TRUE(link_attach(MODULE));
    EXPECT_EQ(nullptr, link_state.record);
    dbl::s.calls.clear();
    int32_t position;
    EXPECT_EQ(0, Q4GetPosition(1, &position));
    EXPECT_EQ(4u, dbl::s.calls.size());
    EXPECT_EQ(0, dbl::count("reset_event"));
    link_detach(MODULE);
    dbl::s.on_request = nullptr;
    EXPECT_EQ(0, dbl::s.open[dbl::EXCHANGE]);
}

} // namespace
