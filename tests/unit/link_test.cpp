// Attach and detach against the OS double: the order and arguments of the
// OS calls, the server start and its two boxes, the register and unregister
// requests, a lock not obtained, and every handle closed exactly once
// whichever OS call fails.
#include "unit_fixture.h"

using namespace unit;

namespace {

struct expected_call {
    std::string op;
    dbl::object obj;
    uint32_t arg;
};

void expect_calls(const std::vector<expected_call> &expected)
{
    const std::vector<dbl::call> &got = dbl::s.calls;
    for (size_t i = 0; i < expected.size() || i < got.size(); i++) {
        std::string want = i < expected.size() ? expected[i].op + "/" + std::to_string(expected[i].obj) + "/" +
                                                     std::to_string(expected[i].arg)
                                               : "(none)";
        std::string have = i < got.size() ? got[i].op + "/" + std::to_string(got[i].obj) + "/" +
                                                std::to_string(got[i].arg)
                                          : "(none)";
        EXPECT_EQ(want, have) << "call " << i;
    }
}

// Everything after the started signal: the exchange record, open the four
// objects and the view, then the register exchange. The request and
// acknowledge signals are opened inheritable; the mapping and the lock are
// never inheritable (the seam gives them no such flag). No signal is ever
// reset: a reset could swallow an acknowledgement another client is owed.
const std::vector<expected_call> OPEN_AND_REGISTER = {
    {"create_mapping", dbl::EXCHANGE, KOB_RECORD_SIZE},
    {"map_view", dbl::EXCHANGE, 0},
    {"open_mapping", dbl::MAPPING, 0},
    {"map_view", dbl::MAPPING, 0},
    {"open_mutex", dbl::LOCK, 0},
    {"open_event", dbl::REQUEST, 1},
    {"open_event", dbl::ACKNOWLEDGE, 1},
    {"wait", dbl::LOCK, 1000},
    {"set_event", dbl::REQUEST, 0},
    {"wait", dbl::ACKNOWLEDGE, 5000},
    {"release_mutex", dbl::LOCK, 0},
};

std::vector<expected_call> joined(std::vector<expected_call> head, const std::vector<expected_call> &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class Link : public ::testing::Test {
protected:
    uint32_t lock_result = 0, started_result = 0;
    bool served = false;
    unsigned char request[sizeof dbl::s.block] = {};

    void SetUp() override
    {
        dbl::reset();
        lock_result = started_result = 0;
        served = false;
        fill_sentinels(dbl::s.block);
        dbl::s.on_wait = [this](dbl::object o, uint32_t) {
            if (o == dbl::LOCK)
                return lock_result;
            return o == dbl::STARTED ? started_result : 0u;
        };
        dbl::s.on_request = [this](unsigned char *b) {
            served = true;
            memcpy(request, b, sizeof request);
        };
    }

    void TearDown() override
    {
        dbl::s.on_wait = nullptr;
        dbl::s.on_request = nullptr;
    }

    void expect_all_closed()
    {
        for (int o = dbl::STARTED; o < dbl::OBJECT_COUNT; o++)
            EXPECT_EQ(0, dbl::s.open[o]) << "handles of object " << o << " left open";
        EXPECT_FALSE(dbl::s.view_mapped);
        EXPECT_FALSE(dbl::s.lock_owned);
        EXPECT_EQ(0, dbl::s.bad_releases);
    }
};

TEST_F(Link, StartedSignalExistsSoNothingIsStarted)
{
    ASSERT_TRUE(link_attach(MODULE));
    expect_calls(joined({{"open_event", dbl::STARTED, 1}}, OPEN_AND_REGISTER));
    EXPECT_TRUE(dbl::s.boxes.empty());
    link_detach(MODULE);
}

TEST_F(Link, NoStartedSignalCreatesItStartsAndWaits)
{
    dbl::s.exists[dbl::STARTED] = false;
    ASSERT_TRUE(link_attach(MODULE));
    expect_calls(joined({{"open_event", dbl::STARTED, 1},
                         {"create_event", dbl::STARTED, 0},
                         {"find_server", dbl::NONE, 0},
                         {"start_server", dbl::NONE, 0},
                         {"wait", dbl::STARTED, 5000}},
                        OPEN_AND_REGISTER));
    EXPECT_TRUE(dbl::s.boxes.empty());
    link_detach(MODULE);
    expect_all_closed();
}

// Two first loaders at once: the second one's create finds the signal the
// first one just made, and must neither start a second server nor wait.
TEST_F(Link, StartedSignalAppearedBeforeCreateMeansNoSecondStart)
{
    dbl::s.exists[dbl::STARTED] = false;
    dbl::s.started_existed_on_create = true;
    ASSERT_TRUE(link_attach(MODULE));
    expect_calls(joined({{"open_event", dbl::STARTED, 1}, {"create_event", dbl::STARTED, 0}},
                        OPEN_AND_REGISTER));
    link_detach(MODULE);
    expect_all_closed();
}

// A loader that finds the started signal made by another loader whose
// server is still starting: the server's objects appear a moment later,
// and the loader looks for them again until the 5000 ms start time-out.
struct starting_server_case {
    const char *what;
    bool signal_opened;     // false: the create reported that it existed
    dbl::object missing;    // the object that is not there yet
    int appears_after;      // pauses of the loader before it exists; -1: never
    bool loads;
};

const starting_server_case starting_server_cases[] = {
    {"block appears after 30 pauses", true, dbl::MAPPING, 30, true},
    {"lock appears after 3 pauses", true, dbl::LOCK, 3, true},
    {"acknowledge signal appears after 1 pause", false, dbl::ACKNOWLEDGE, 1, true},
    {"block never appears", true, dbl::MAPPING, -1, false},
    {"request signal never appears", false, dbl::REQUEST, -1, false},
};

class StartingServer : public Link, public ::testing::WithParamInterface<starting_server_case> {};

TEST_P(StartingServer, ObjectsAreWaitedFor)
{
    const starting_server_case &c = GetParam();
    if (!c.signal_opened) {
        dbl::s.exists[dbl::STARTED] = false;
        dbl::s.started_existed_on_create = true;
    }
    dbl::s.exists[c.missing] = false;
    int pauses = 0;
    dbl::s.on_sleep = [&] {
        if (++pauses == c.appears_after)
            dbl::s.exists[c.missing] = true;
    };
    uint32_t start = dbl::s.ticks;
    EXPECT_EQ(c.loads, link_attach(MODULE));
    dbl::s.on_sleep = nullptr;
    EXPECT_EQ(0, dbl::count("start_server")) << "a second server was started";
    EXPECT_EQ(0, dbl::count("wait", dbl::STARTED)) << "waited on the first loader's started signal";
    EXPECT_TRUE(dbl::s.boxes.empty());
    EXPECT_EQ(c.loads, served) << "register request";
    if (c.loads) {
        EXPECT_EQ(c.appears_after, pauses);
        // The objects found before stay open; each is opened once.
        EXPECT_EQ(1, dbl::s.open[dbl::MAPPING]);
        EXPECT_EQ(1, dbl::s.open[dbl::LOCK]);
    } else {
        EXPECT_GE(dbl::s.ticks - start, 5000u);
        EXPECT_LT(dbl::s.ticks - start, 5100u);
    }
    link_detach(MODULE);
    expect_all_closed();
}

INSTANTIATE_TEST_SUITE_P(Link, StartingServer, ::testing::ValuesIn(starting_server_cases),
                         [](const ::testing::TestParamInfo<starting_server_case> &i) { return param_name(i.param.what); });

struct start_failure {
    const char *what;
    bool found, starts;
    uint32_t started_wait;
    const std::string &box;   // "text|title"
};

const std::string START_FAILED_BOX = kob::BOX_START_FAILED_TEXT + "|" + kob::BOX_START_FAILED_TITLE;
const std::string NO_ANSWER_BOX = kob::BOX_NO_ANSWER_TEXT + "|" + kob::BOX_NO_ANSWER_TITLE;

const start_failure start_failures[] = {
    {"server not found", false, true, 0, START_FAILED_BOX},
    {"server does not start", true, false, 0, START_FAILED_BOX},
    {"server never announces itself", true, true, 258, NO_ANSWER_BOX},
    {"wait on the started signal fails", true, true, WAIT_FAILED, NO_ANSWER_BOX},
};

class StartFailure : public Link, public ::testing::WithParamInterface<start_failure> {};

TEST_P(StartFailure, ShowsOneBoxAndFailsTheLoad)
{
    const start_failure &c = GetParam();
    dbl::s.exists[dbl::STARTED] = false;
    dbl::s.server_found = c.found;
    dbl::s.server_starts = c.starts;
    started_result = c.started_wait;
    EXPECT_FALSE(link_attach(MODULE));
    ASSERT_EQ(1u, dbl::s.boxes.size());
    EXPECT_EQ(c.box, dbl::s.boxes[0]);
    EXPECT_EQ(c.found ? 1 : 0, dbl::count("start_server"));
    // Only the started signal is filled; nothing else was opened.
    EXPECT_EQ(1, dbl::s.open[dbl::STARTED]);
    for (int o = dbl::MAPPING; o < dbl::OBJECT_COUNT; o++)
        EXPECT_EQ(0, dbl::count("open_event", (dbl::object)o) + dbl::count("open_mapping", (dbl::object)o) +
                         dbl::count("open_mutex", (dbl::object)o));
    link_detach(MODULE);
    EXPECT_EQ(0, dbl::count("set_event")) << "unregister sent without a lock";
    expect_all_closed();
}

INSTANTIATE_TEST_SUITE_P(Link, StartFailure, ::testing::ValuesIn(start_failures),
                         [](const ::testing::TestParamInfo<start_failure> &i) { return param_name(i.param.what); });

TEST_F(Link, StartedSignalNeitherOpenedNorCreatedFailsSilently)
{
    dbl::s.exists[dbl::STARTED] = false;
    dbl::s.fail_at = 2;   // the create
    EXPECT_FALSE(link_attach(MODULE));
    dbl::s.fail_at = 0;
    EXPECT_TRUE(dbl::s.boxes.empty());
    EXPECT_EQ(0, dbl::count("start_server"));
    link_detach(MODULE);
    expect_all_closed();
}

TEST_F(Link, RegisterRequestContent)
{
    // On a 64-bit test build the identifier is the low 32 bits of the handle.
    void *module = (void *)(uintptr_t)(sizeof(void *) == 8 ? 0x7FF612345678ull : 0x12345678ull);
    dbl::s.host = "myhost.exe";
    ASSERT_TRUE(link_attach(module));
    ASSERT_TRUE(served);
    EXPECT_EQ(50000, word_at(request, 0));
    EXPECT_EQ(0x12345678, word_at(request, 4));
    EXPECT_STREQ("myhost.exe", (const char *)request + 8);
    size_t nul = 8 + strlen("myhost.exe");
    for (size_t i = nul + 1; i < sizeof request; i++)
        ASSERT_EQ(sentinel_byte(i), request[i]) << "byte " << i << " written";
    link_detach(module);
}

TEST_F(Link, LongCaptionIsCutTo127Characters)
{
    dbl::s.host = std::string(200, 'c');
    ASSERT_TRUE(link_attach(MODULE));
    EXPECT_EQ(std::string(127, 'c'), std::string((const char *)request + 8));
    EXPECT_EQ(0, request[8 + 127]);
    for (size_t i = 136; i < sizeof request; i++)
        ASSERT_EQ(sentinel_byte(i), request[i]) << "byte " << i << " written";
    link_detach(MODULE);
}

TEST_F(Link, LockNotObtainedAtAttachLoadsWithoutRegister)
{
    const std::pair<uint32_t, int> cases[] = {{258, 0}, {WAIT_FAILED, 0}, {128, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        SetUp();
        lock_result = c.first;
        EXPECT_TRUE(link_attach(MODULE));
        EXPECT_FALSE(served);
        EXPECT_EQ(0, dbl::count("set_event"));
        EXPECT_EQ(0, dbl::count("wait", dbl::ACKNOWLEDGE));
        EXPECT_EQ(c.second, dbl::count("release_mutex", dbl::LOCK));
        EXPECT_FALSE(dbl::s.lock_owned);
        EXPECT_EQ(0, dbl::s.bad_releases);
        for (size_t i = 0; i < sizeof dbl::s.block; i++)
            ASSERT_EQ(sentinel_byte(i), dbl::block_as_left()[i]) << "byte " << i << " written";
        lock_result = 0;
        link_detach(MODULE);
    }
}

struct detach_case {
    const char *what;
    uint32_t lock;
    bool sends;
    int releases;
};

const detach_case detach_cases[] = {
    {"lock obtained", 0, true, 1},
    {"lock abandoned", 128, false, 1},
    {"lock timed out", 258, false, 0},
    {"lock wait failed", WAIT_FAILED, false, 0},
};

class Detach : public Link, public ::testing::WithParamInterface<detach_case> {};

TEST_P(Detach, UnregistersOnlyWithTheLockAndClosesInOrder)
{
    const detach_case &c = GetParam();
    ASSERT_TRUE(link_attach(MODULE));
    fill_sentinels(dbl::s.block);
    dbl::s.released_block = false;
    dbl::s.calls.clear();
    served = false;
    lock_result = c.lock;
    link_detach(MODULE);

    std::vector<expected_call> expected = {{"wait", dbl::LOCK, 1000}};
    if (c.sends)
        expected.insert(expected.end(), {{"set_event", dbl::REQUEST, 0}, {"wait", dbl::ACKNOWLEDGE, 5000}});
    if (c.releases)
        expected.push_back({"release_mutex", dbl::LOCK, 0});
    expected.insert(expected.end(), {{"unmap_view", dbl::NONE, 0},
                                     {"close", dbl::MAPPING, 0},
                                     {"close", dbl::LOCK, 0},
                                     {"close", dbl::STARTED, 0},
                                     {"close", dbl::REQUEST, 0},
                                     {"close", dbl::ACKNOWLEDGE, 0},
                                     {"unmap_view", dbl::NONE, 0},
                                     {"close", dbl::EXCHANGE, 0}});
    expect_calls(expected);
    EXPECT_EQ(c.sends, served);
    if (c.sends) {
        EXPECT_EQ(50001, word_at(request, 0));
        EXPECT_EQ((int32_t)(uintptr_t)MODULE, word_at(request, 4));
    }
    // The unregister request writes offsets 0 to 7 alone.
    for (size_t i = c.sends ? 8 : 0; i < sizeof dbl::s.block; i++)
        ASSERT_EQ(sentinel_byte(i), dbl::block_as_left()[i]) << "byte " << i << " written";
    expect_all_closed();
}

INSTANTIATE_TEST_SUITE_P(Link, Detach, ::testing::ValuesIn(detach_cases),
                         [](const ::testing::TestParamInfo<detach_case> &i) { return param_name(i.param.what); });

TEST_F(Link, AttachAgainAfterDetachStartsFromEmptySlots)
{
    ASSERT_TRUE(link_attach(MODULE));
    link_detach(MODULE);
    EXPECT_EQ(nullptr, link_state.block);
    dbl::s.calls.clear();
    ASSERT_TRUE(link_attach(MODULE));
    expect_calls(joined({{"open_event", dbl::STARTED, 1}}, OPEN_AND_REGISTER));
    link_detach(MODULE);
    expect_all_closed();
}

// Fails the n-th fallible OS call of attach-then-detach for n = 1, 2, ...
// on both start paths: every handle that was opened is closed exactly once,
// none that was not, and the lock is never left held.
TEST_F(Link, FailingEachOsCallInTurnLeaksNothing)
{
    for (bool server_running : {true, false}) {
        for (int n = 1;; n++) {
            SCOPED_TRACE(std::string(server_running ? "server running" : "server started") +
                         ", failing call " + std::to_string(n));
            ASSERT_LT(n, 30);
            SetUp();
            dbl::s.exists[dbl::STARTED] = server_running;
            dbl::s.fail_at = n;
            bool loaded = link_attach(MODULE);
            link_detach(MODULE);
            bool injected = dbl::s.fallible_calls >= n;
            dbl::s.fail_at = 0;

            // A handle closed that was never opened drives its count below
            // zero; one opened twice or closed twice shows in the closes.
            int closed[dbl::OBJECT_COUNT] = {};
            for (const dbl::call &c : dbl::s.calls)
                if (c.op == "close")
                    closed[c.obj]++;
            for (int o = dbl::STARTED; o < dbl::OBJECT_COUNT; o++) {
                EXPECT_EQ(0, dbl::s.open[o]) << "object " << o << " left open or closed unopened";
                EXPECT_LE(closed[o], 1) << "object " << o << " closed twice";
            }
            EXPECT_FALSE(dbl::s.view_mapped);
            EXPECT_FALSE(dbl::s.lock_owned);
            EXPECT_EQ(0, dbl::s.bad_releases);
            if (!injected) {
                EXPECT_TRUE(loaded);
            }
            if (!injected)
                break;
        }
    }
}

} // namespace
