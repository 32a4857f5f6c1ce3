// Owed replies against the OS double: an exchange that stops waiting for
// its acknowledgement leaves the reply owed in the record all clients
// share, and the next exchange of any client settles it before it writes a
// request: it waits for the owed acknowledgement within its own time-out,
// gives the reply up once its window has run out, or sends nothing.
#include "unit_fixture.h"
#include "channel/exchange.h"

#include <deque>

using namespace unit;

namespace {

// One wait on the acknowledge signal: what it returns and, when it returns
// before its time-out, after how many milliseconds. A time-out takes the
// whole wait.
struct ack_step {
    uint32_t result;
    uint32_t after_ms;
};

const uint32_t START_TICKS = 100000;

class OwedReply : public Attached {
protected:
    std::deque<ack_step> acks;   // successive acknowledge waits; empty: answered at once

    void SetUp() override
    {
        Attached::SetUp();
        acks.clear();
        dbl::s.resets = 0;
        dbl::s.ticks = START_TICKS;
        dbl::s.on_wait = [this](dbl::object o, uint32_t) -> uint32_t {
            if (o == dbl::LOCK)
                return lock_result;
            if (o != dbl::ACKNOWLEDGE || acks.empty())
                return OS_WAIT_OBJECT_0;
            ack_step a = acks.front();
            acks.pop_front();
            if (a.result != OS_WAIT_TIMEOUT)
                dbl::s.ticks += a.after_ms;
            return a.result;
        };
    }

    static exchange_state &record() { return *(exchange_state *)dbl::s.exchange; }

    // A reply owed for age_ms of a window of window_ms; not stamped: left
    // by a holder that ended inside its exchange, time unknown.
    static void owe(uint32_t age_ms, uint32_t window_ms, bool stamped = true)
    {
        record().owed = 1;
        record().stamped = stamped;
        record().since_ms = stamped ? (int32_t)(dbl::s.ticks - age_ms) : 0;
        record().window_ms = (int32_t)window_ms;
    }

    static std::vector<uint32_t> acknowledge_waits()
    {
        std::vector<uint32_t> ms;
        for (const dbl::call &c : dbl::s.calls)
            if (c.op == "wait" && c.obj == dbl::ACKNOWLEDGE)
                ms.push_back(c.arg);
        return ms;
    }
};

struct drain_case {
    const char *what;
    const char *call;              // Q4GetPosition (1000 ms) or InitializeKOB (25000 ms)
    uint32_t age_ms, window_ms;    // the owed reply when the call starts
    std::vector<ack_step> acks;    // the drain's wait first, then the call's own
    int32_t status;
    bool sent;                     // the call's own request reached the server
    bool owed_after;
    int resets;                    // clears of the acknowledge signal
    std::vector<uint32_t> waits;   // acknowledge waits, ms
};

const drain_case drain_cases[] = {
    {"owed reply is already there", "Q4GetPosition", 500, 2000, {{0, 0}, {0, 0}}, 0, true, false, 0, {1000, 1000}},
    {"owed reply comes within the budget", "Q4GetPosition", 500, 2000, {{0, 800}, {0, 0}}, 0, true, false, 0, {1000, 200}},
    {"owed reply takes the whole budget", "Q4GetPosition", 500, 2000, {{0, 1000}}, 258, false, false, 0, {1000}},
    {"owed reply never comes", "Q4GetPosition", 500, 2000, {{258, 0}}, 258, false, true, 0, {1000}},
    {"window ran out before the call", "Q4GetPosition", 2500, 2000, {{0, 0}}, 0, true, false, 1, {1000}},
    {"window runs out during the wait", "Q4GetPosition", 1500, 2000, {{258, 0}, {0, 0}}, 0, true, false, 1, {500, 500}},
    {"own reply late after the owed one came", "Q4GetPosition", 500, 2000, {{0, 200}, {258, 0}}, 258, true, true, 0, {1000, 800}},
    {"drain wait fails", "Q4GetPosition", 500, 2000, {{OS_WAIT_FAILED, 0}}, 258, false, true, 0, {1000}},
    {"drain wait fails near the window's end", "Q4GetPosition", 1500, 2000, {{OS_WAIT_FAILED, 0}}, 258, false, true, 0, {500}},
    {"initialise: owed reply never comes", "InitializeKOB", 0, 50000, {{258, 0}}, 1000101, false, true, 0, {25000}},
    {"initialise: owed reply comes", "InitializeKOB", 0, 50000, {{0, 5000}, {0, 0}}, 0, true, false, 0, {25000, 20000}},
};

class Drain : public OwedReply, public ::testing::WithParamInterface<drain_case> {};

TEST_P(Drain, Path)
{
    const drain_case &c = GetParam();
    seed_error_text();
    owe(c.age_ms, c.window_ms);
    acks.assign(c.acks.begin(), c.acks.end());
    reply.words[0] = 4242;
    dbl::s.calls.clear();
    int32_t position = UNTOUCHED;
    bool initialise = strcmp(c.call, "InitializeKOB") == 0;
    uint32_t start = dbl::s.ticks;
    int32_t status = initialise ? InitializeKOB(1, 2) : Q4GetPosition(3, &position);
    uint32_t took = dbl::s.ticks - start;

    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.sent, served);
    EXPECT_EQ(c.sent ? 1 : 0, dbl::count("set_event", dbl::REQUEST));
    if (!c.sent) {
        EXPECT_TRUE(block_unchanged()) << "the block was written for a request not sent";
    }
    if (!initialise) {
        EXPECT_EQ(c.sent && status == 0 ? 4242 : UNTOUCHED, position);
    }
    std::string text = status == 0 || initialise ? MSG_SEED : MSG_WAIT;
    EXPECT_EQ(BANNER + text, fetch_error());
    EXPECT_EQ(c.owed_after ? 1 : 0, record().owed);
    EXPECT_EQ(c.resets, dbl::s.resets);
    EXPECT_EQ(c.waits, acknowledge_waits());
    EXPECT_LE(took, initialise ? 25000u : 1000u) << "the call blocked longer than its acknowledge time-out";
    EXPECT_TRUE(acks.empty()) << "scripted waits left over";
    expect_lock_free();
}

INSTANTIATE_TEST_SUITE_P(OwedReply, Drain, ::testing::ValuesIn(drain_cases),
                         [](const ::testing::TestParamInfo<drain_case> &i) { return param_name(i.param.what); });

// While a request is in flight the record says so, without a time: a
// holder that ends inside the wait leaves its reply owed.
TEST_F(OwedReply, RecordedBeforeTheSignalClearedAfterTheAcknowledgement)
{
    exchange_state during = {};
    dbl::s.on_request = [&](unsigned char *b) {
        during = record();
        served = true;
        kob_block_set_word(b, KOB_OFF_CODE, 0);
    };
    EXPECT_EQ(0, SetBaudRate(9600));
    EXPECT_EQ(1, during.owed);
    EXPECT_EQ(0, during.stamped);
    EXPECT_EQ(10000, during.window_ms);   // twice its 5000 ms acknowledge time-out
    EXPECT_EQ(0, record().owed);
}

TEST_F(OwedReply, GivingUpOwesTheReplyUntilTwiceItsTimeoutAfterItsRequest)
{
    acks = {{258, 0}};
    int32_t position = UNTOUCHED;
    EXPECT_EQ(258, Q4GetPosition(1, &position));
    EXPECT_EQ(UNTOUCHED, position);
    EXPECT_EQ(1, record().owed);
    EXPECT_EQ(1, record().stamped);
    EXPECT_EQ(START_TICKS + 2000, (uint32_t)record().since_ms + (uint32_t)record().window_ms);

    // The late acknowledgement then arrives: the next call takes it as the
    // old reply, not as its own, and sends its own request.
    acks = {{0, 0}, {0, 0}};
    dbl::s.calls.clear();
    served = false;
    reply.words[0] = 77;
    EXPECT_EQ(0, Q4GetPosition(1, &position));
    EXPECT_TRUE(served);
    EXPECT_EQ(77, position);
    EXPECT_EQ(0, record().owed);
}

// A call that first waited for an owed reply has less of its time-out left
// for its own; when that runs out too, its own reply is still owed for
// twice its time-out after its request went out, not for one time-out from
// when it gave up (the delayed server of the panel's test answered after
// 1500 ms, just past the shorter window).
TEST_F(OwedReply, ACallThatDrainedFirstOwesItsReplyForTwiceItsTimeoutAfterItsRequest)
{
    owe(500, 2000);
    acks = {{0, 200}, {258, 0}};   // the owed reply after 200 ms, then its own never within 800
    int32_t position = UNTOUCHED;
    EXPECT_EQ(258, Q4GetPosition(1, &position));
    uint32_t request = START_TICKS + 200;
    EXPECT_EQ(1, record().owed);
    EXPECT_EQ(1, record().stamped);
    EXPECT_EQ(request + 2000, (uint32_t)record().since_ms + (uint32_t)record().window_ms);

    // 1900 ms after that request, the next call still waits for the owed
    // reply (100 ms of window left) instead of clearing the signal.
    dbl::s.ticks = request + 1900;
    acks = {{0, 50}, {0, 0}};
    dbl::s.calls.clear();
    dbl::s.resets = 0;
    reply.words[0] = 55;
    EXPECT_EQ(0, Q4GetPosition(1, &position));
    EXPECT_EQ(55, position);
    EXPECT_EQ(0, dbl::s.resets);
    EXPECT_EQ((std::vector<uint32_t>{100, 950}), acknowledge_waits());
    EXPECT_EQ(0, record().owed);
}

// A holder that ended inside its exchange abandons the lock: the next call
// gets 1000100 and releases it; the call after that settles the owed reply,
// with its window starting when it first finds it.
TEST_F(OwedReply, HolderThatDiedMidExchange)
{
    owe(0, 2000, false);
    lock_result = 128;
    EXPECT_EQ(KOB_ERR_LOCK_TIMEOUT, Q4SetStrobe());
    EXPECT_FALSE(served);
    EXPECT_EQ(1, record().owed);

    lock_result = 0;
    acks = {{258, 0}};
    EXPECT_EQ(258, Q4SetStrobe());
    EXPECT_FALSE(served);
    EXPECT_EQ(1, record().stamped);
    EXPECT_EQ((int32_t)START_TICKS, record().since_ms);

    acks = {{0, 10}, {0, 0}};
    EXPECT_EQ(0, Q4SetStrobe());
    EXPECT_TRUE(served);
    EXPECT_EQ(0, record().owed);
    expect_lock_free();
}

// Without the shared record the library clears the acknowledge signal
// before each request, as the only guard it has.
TEST(OwedReplyFallback, NoRecordClearsTheSignalBeforeEachRequest)
{
    dbl::reset();
    dbl::s.exchange_create_fails = true;
    dbl::s.on_request = [](unsigned char *b) { kob_block_set_word(b, KOB_OFF_CODE, 0); };
    ASSERT_TRUE(link_attach(MODULE));
    EXPECT_EQ(nullptr, link_state.exchange);
    dbl::s.calls.clear();
    int32_t position;
    EXPECT_EQ(0, Q4GetPosition(1, &position));
    ASSERT_EQ(5u, dbl::s.calls.size());
    EXPECT_EQ("reset_event", dbl::s.calls[1].op);
    EXPECT_EQ(dbl::ACKNOWLEDGE, dbl::s.calls[1].obj);
    EXPECT_EQ("set_event", dbl::s.calls[2].op);
    link_detach(MODULE);
    dbl::s.on_request = nullptr;
    EXPECT_EQ(0, dbl::s.open[dbl::EXCHANGE]);
}

// The register and unregister requests settle an owed reply first, like
// any exchange, and leave their own reply owed when it does not come.
TEST(OwedReplyLink, RegisterAndUnregisterTakePart)
{
    dbl::reset();
    dbl::s.ticks = START_TICKS;
    dbl::s.exists[dbl::EXCHANGE] = true;   // another client made the record
    exchange_state &st = *(exchange_state *)dbl::s.exchange;
    st.owed = 1;
    st.stamped = 1;
    st.since_ms = (int32_t)START_TICKS;
    st.window_ms = 4000;
    std::vector<int32_t> codes;
    std::deque<uint32_t> acks = {OS_WAIT_OBJECT_0, OS_WAIT_OBJECT_0, OS_WAIT_TIMEOUT};
    dbl::s.on_request = [&](unsigned char *b) { codes.push_back(kob_block_word(b, KOB_OFF_CODE)); };
    dbl::s.on_wait = [&](dbl::object o, uint32_t) -> uint32_t {
        if (o != dbl::ACKNOWLEDGE || acks.empty())
            return OS_WAIT_OBJECT_0;
        uint32_t r = acks.front();
        acks.pop_front();
        return r;
    };
    ASSERT_TRUE(link_attach(MODULE));
    EXPECT_EQ(std::vector<int32_t>{50000}, codes);
    EXPECT_EQ(0, st.owed);
    EXPECT_EQ(0, dbl::s.resets);
    // The owed reply's wait (up to its window) came first, then the register's.
    std::vector<uint32_t> waits;
    for (const dbl::call &c : dbl::s.calls)
        if (c.op == "wait" && c.obj == dbl::ACKNOWLEDGE)
            waits.push_back(c.arg);
    EXPECT_EQ((std::vector<uint32_t>{4000, 5000}), waits);

    dbl::s.open[dbl::EXCHANGE]++;   // another client still holds the record
    link_detach(MODULE);
    EXPECT_EQ((std::vector<int32_t>{50000, 50001}), codes);
    EXPECT_EQ(1, st.owed) << "the unanswered unregister left no owed reply";
    EXPECT_EQ(10000, st.window_ms);   // twice its 5000 ms acknowledge time-out from its request
}

// Fails the n-th fallible OS call of a call that starts with a reply owed,
// for every n: the lock is released, and the record says "owed" exactly
// when the last request signalled has not had its acknowledgement taken
// (nor been given up with a clear of the signal).
TEST_F(OwedReply, FailingEachOsCallInTurnKeepsTheRecordTrue)
{
    const std::vector<ack_step> scripts[] = {
        {{0, 0}, {0, 0}},
        {{0, 300}, {258, 0}},
        {{258, 0}},
        {{258, 0}, {0, 0}},   // with the window running out during the wait
    };
    for (size_t k = 0; k < sizeof scripts / sizeof scripts[0]; k++) {
        for (int n = 1;; n++) {
            SCOPED_TRACE("script " + std::to_string(k) + ", failing call " + std::to_string(n));
            ASSERT_LT(n, 12);
            TearDown();
            SetUp();
            owe(k == 3 ? 1500 : 500, 2000);
            bool known_owed = true;   // the record is right to begin with
            acks.assign(scripts[k].begin(), scripts[k].end());
            dbl::s.fail_at = n;
            int32_t out = UNTOUCHED;
            Q4GetPosition(1, &out);
            bool injected = dbl::s.fallible_calls >= n;
            dbl::s.fail_at = 0;
            expect_lock_free();
            bool owed = known_owed;
            for (const dbl::call &c : dbl::s.calls) {
                if (c.op == "set_event" && c.obj == dbl::REQUEST)
                    owed = true;
                if (c.op == "wait" && c.obj == dbl::ACKNOWLEDGE && c.result == OS_WAIT_OBJECT_0)
                    owed = false;
                if (c.op == "reset_event" && c.obj == dbl::ACKNOWLEDGE)
                    owed = false;
            }
            EXPECT_EQ(owed ? 1 : 0, record().owed);
            if (!injected)
                break;
        }
    }
}

} // namespace
