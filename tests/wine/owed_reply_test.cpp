// Owed replies between real processes: a call whose reply comes after its
// wait gave up leaves that reply owed, and no later call of any thread or
// process may take it for its own. A later call while the late reply is
// still to come waits for it and then returns 0 with its own reply, its
// request having reached the server as sent; one whose wait ends first
// returns 258 having sent nothing and written nothing. A request the server
// drops (it says so in the exchange record) costs only its own call, and
// register and unregister requests after a late reply reach the server like
// any other.
#include "harness.h"
#include "messages.h"
#include "client_calls.h"
#include "kob/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

const std::string &BANNER = kob::BANNER;
const std::string &WAIT_TEXT = kob::MSG_WAIT;

// The call that is answered late: Q4GetMode(9, ...), 1000 ms acknowledge
// wait, answered after 1300 ms: the call after it, which waits for that
// reply first, still has more than half of its own wait left to send in.
const int32_t FIRST_CODE = 24;
const int32_t FIRST_DEVICE = 9;
const uint32_t LATE_MS = 1300;
const int32_t MODE_UNTOUCHED = 0x600D;
const uint32_t FIRST_ACK_MS = 1000;

std::vector<uint8_t> bytes_from(uint8_t first, int n)
{
    std::vector<uint8_t> b(n);
    for (int i = 0; i < n; i++)
        b[i] = (uint8_t)(first + i);
    return b;
}

// A reply that tells itself apart: words from first_word on, bytes from
// first_byte on.
rec::answer marked_answer(int32_t first_word, uint8_t first_byte)
{
    rec::answer a;
    a.set_words = true;
    for (int i = 0; i < 8; i++)
        a.words[i] = first_word + i;
    a.set_raw = true;
    a.raw = bytes_from(first_byte, calls::REPLY_BYTES);
    return a;
}

// The late reply: words and bytes that no call of the table may show.
rec::answer late_answer()
{
    rec::answer a = marked_answer(0x1A7E0000, 0x70);
    a.delay_ms = LATE_MS;
    return a;
}

// The reply to the call after it.
rec::answer own_answer() { return marked_answer(0x0A110000, 0x40); }

// The requests the calls made, without the register and unregister
// requests of clients loading and unloading meanwhile.
std::vector<rec::request> call_requests()
{
    std::vector<rec::request> out;
    for (const rec::request &r : rec::records())
        if (r.code() != KOB_CMD_REGISTER && r.code() != KOB_CMD_UNREGISTER)
            out.push_back(r);
    return out;
}

std::string client_command(const char *mode, const char *arg = "")
{
    return harness::kobclient_command(harness::dll_path(), 0, mode, arg);
}

// Who makes the calls after the late one.
enum caller { SAME_THREAD, OTHER_THREAD, OTHER_PROCESS };
const char *caller_name(caller c)
{
    return c == SAME_THREAD ? "same_thread" : c == OTHER_THREAD ? "other_thread" : "other_process";
}

// The calls after the first one, made by the chosen caller: set up before
// the first call (another process has loaded the library by then), released
// the moment the first call has returned.
class released_caller {
public:
    typedef std::function<void(const kob::library &, calls::report &)> work_fn;

    released_caller(caller who, const kob::library &lib, work_fn work, const std::string &client_cmd)
        : who_(who), lib_(lib), work_(work), client_cmd_(client_cmd) {}

    ~released_caller()
    {
        if (thread_) {
            SetEvent(go_);
            WaitForSingleObject(thread_, 30000);
            CloseHandle(thread_);
        }
        if (go_)
            CloseHandle(go_);
        if (process_) {
            steer_.allow_unload();
            kob::wait_exit_code(process_, 15000);
        }
    }

    bool start()
    {
        if (who_ == OTHER_THREAD) {
            go_ = CreateEventA(NULL, TRUE, FALSE, NULL);
            thread_ = go_ ? CreateThread(NULL, 0, thread_main, this, 0, NULL) : NULL;
            return thread_ != NULL;
        }
        if (who_ == OTHER_PROCESS) {
            if (!steer_.ok() || !(process_ = kob::spawn(client_cmd_)))
                return false;
            // Loaded, registered and waiting: its register request is
            // answered before the test's script starts.
            return steer_.wait_ready(1, {process_}) && rec::wait_idle(5000);
        }
        return true;
    }

    // Releases the caller and waits until its calls are done.
    bool run(calls::report &rep)
    {
        switch (who_) {
        case SAME_THREAD:
            work_(lib_, rep);
            return true;
        case OTHER_THREAD:
            SetEvent(go_);
            if (WaitForSingleObject(thread_, 30000) != WAIT_OBJECT_0)
                return false;
            rep = rep_;
            return true;
        case OTHER_PROCESS:
            steer_.go();
            if (!steer_.wait_done(1, {process_}, 30000))
                return false;
            rep = steer_.report();
            return true;
        }
        return false;
    }

    // Another process unloads (and unregisters) only now: exit code 0.
    int finish()
    {
        if (!process_)
            return 0;
        steer_.allow_unload();
        int code = kob::wait_exit_code(process_, 15000);
        process_ = NULL;
        return code;
    }

private:
    static DWORD WINAPI thread_main(void *p)
    {
        released_caller *self = (released_caller *)p;
        WaitForSingleObject(self->go_, 30000);
        self->work_(self->lib_, self->rep_);
        return 0;
    }

    caller who_;
    const kob::library &lib_;
    work_fn work_;
    std::string client_cmd_;
    harness::client_steer steer_;
    HANDLE process_ = NULL, thread_ = NULL, go_ = NULL;
    calls::report rep_ = {};
};

int32_t first_call(const kob::library &lib, int32_t *mode)
{
    return lib.Q4GetMode(FIRST_DEVICE, mode);
}

// ---- a late reply followed at once by one call of the table ----------------

class owed_reply : public harness::suite_with_library,
                   public ::testing::WithParamInterface<std::tuple<int, caller>> {};

TEST_P(owed_reply, next_call_gets_its_own_reply)
{
    const calls::next_call &c = calls::NEXT_CALLS[std::get<0>(GetParam())];
    const caller who = std::get<1>(GetParam());
    rec::script({});
    rec::set_default(rec::answer());
    ASSERT_TRUE(rec::wait_idle(5000));

    released_caller next(
        who, lib, [&c](const kob::library &lib, calls::report &rep) {
            calls::run(lib, c.call, rep.calls[0]);
            rep.count = 1;
        },
        client_command("next", c.name));
    ASSERT_TRUE(next.start()) << "the caller could not be set up";

    rec::clear_records();
    rec::fill_sentinel();
    rec::script({late_answer(), own_answer()});
    int32_t mode = MODE_UNTOUCHED;
    ASSERT_EQ(KOB_WAIT_TIMEOUT, first_call(lib, &mode)) << "the first call was not left owing its reply";
    EXPECT_EQ(MODE_UNTOUCHED, mode);

    calls::report rep = {};
    ASSERT_TRUE(next.run(rep)) << "the next call did not finish";
    ASSERT_EQ(1u, rep.count);
    const calls::result &r = rep.calls[0];
    ASSERT_TRUE(rec::wait_idle(5000)) << "the late answer never came";

    std::vector<rec::request> seen = call_requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(FIRST_CODE, seen[0].code());
    EXPECT_EQ(FIRST_DEVICE, seen[0].word(KOB_OFF_WORD4));
    rec::answer own = own_answer();
    // The late reply comes 1300 ms after the first request, within the next
    // call's wait for it, with more than half of that wait left: so the
    // next call's request goes out and is answered.
    ASSERT_EQ(0, r.status) << c.name << ": not 0 with its own reply";
    // Its own request reached the server as sent, and it read the server's
    // reply to that request.
    ASSERT_EQ(2u, seen.size()) << "status 0, but the server saw " << seen.size() - 1
                               << " requests after the late one";
    const rec::request &q = seen[1];
    EXPECT_EQ(c.code(), q.code()) << "the request was overwritten before the server took it";
    EXPECT_EQ(c.word4, q.word(KOB_OFF_WORD4));
    if (c.sends_word8) {
        EXPECT_EQ(c.word8, q.word(KOB_OFF_WORD8));
    }
    for (int i = 0; i < c.raw; i++)
        ASSERT_EQ(calls::command_byte(i), q.block[KOB_OFF_RAW_REQUEST + i]) << "command byte " << i;
    for (int k = 0; k < calls::OUTS; k++)
        EXPECT_EQ(k < c.outs() ? own.words[k] : calls::OUT_UNTOUCHED + k, r.outs[k]) << "out-parameter " << k + 1;
    for (int i = 0; i < calls::REPLY_BYTES; i++)
        ASSERT_EQ(i < c.raw ? own.raw[i] : calls::REPLY_UNTOUCHED, r.reply[i]) << "reply byte " << i;
    EXPECT_EQ(0, next.finish()) << "the other client failed";
}

INSTANTIATE_TEST_SUITE_P(
    table, owed_reply,
    ::testing::Combine(::testing::Range(0, calls::NEXT_CALL_COUNT),
                       ::testing::Values(SAME_THREAD, OTHER_THREAD, OTHER_PROCESS)),
    [](const ::testing::TestParamInfo<std::tuple<int, caller>> &i) {
        return std::string(calls::NEXT_CALLS[std::get<0>(i.param)].name) + "_" +
               caller_name(std::get<1>(i.param));
    });

// ---- a request the server drops --------------------------------------------

// The server drops the first request (no reply, no acknowledgement) and
// says so in the exchange record. The first call times out; the calls
// after it (by the chosen caller) are sent at once and answered, each with
// its own reply: no call waits for a reply that will not come.
class owed_dropped : public harness::suite_with_library,
                     public ::testing::WithParamInterface<caller> {};

TEST_P(owed_dropped, only_the_dropped_call_fails_the_next_ones_get_their_own_replies)
{
    rec::script({});
    rec::set_default(rec::answer());
    ASSERT_TRUE(rec::wait_idle(5000));
    released_caller retry(
        GetParam(), lib,
        [](const kob::library &lib, calls::report &rep) { calls::retry_until_answered(lib, rep, 10000); },
        client_command("retry"));
    ASSERT_TRUE(retry.start()) << "the caller could not be set up";

    rec::clear_records();
    std::vector<rec::answer> answers(1);
    answers[0].no_answer = true;
    for (int k = 0; k < 20; k++) {
        rec::answer a;
        a.set_words = true;
        a.words[0] = 0x0A000000 + k;
        answers.push_back(a);
    }
    rec::script(answers);
    int32_t mode = MODE_UNTOUCHED;
    ASSERT_EQ(KOB_WAIT_TIMEOUT, first_call(lib, &mode));
    EXPECT_EQ(MODE_UNTOUCHED, mode);

    calls::report rep = {};
    ASSERT_TRUE(retry.run(rep)) << "the calls did not finish";
    ASSERT_EQ(1 + calls::RETRY_AFTER, rep.count) << "a call after the dropped one was not answered";
    for (uint32_t k = 0; k < rep.count; k++) {
        const calls::result &r = rep.calls[k];
        SCOPED_TRACE("call " + std::to_string(k) + ", returned " + std::to_string(r.status));
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(0x0A000000 + (int32_t)k, r.outs[0]) << "not its own reply";
        // It did not wait out a time-out first (a loaded machine may still be slow).
        EXPECT_LT(r.end_ms - r.start_ms, FIRST_ACK_MS);
    }

    // Every call reached the server, each as it was sent.
    ASSERT_TRUE(rec::wait_idle(5000));
    std::vector<rec::request> seen = call_requests();
    ASSERT_EQ(1 + rep.count, seen.size());
    EXPECT_EQ(FIRST_CODE, seen[0].code());
    for (uint32_t k = 0; k < rep.count; k++) {
        const rec::request &q = seen[1 + k];
        EXPECT_EQ(28, q.code());
        EXPECT_EQ(calls::retry_device(k), q.word(KOB_OFF_WORD4)) << "call " << k;
    }
    EXPECT_EQ(0, retry.finish()) << "the other client failed";
}

INSTANTIATE_TEST_SUITE_P(callers, owed_dropped,
                         ::testing::Values(SAME_THREAD, OTHER_THREAD, OTHER_PROCESS),
                         [](const ::testing::TestParamInfo<caller> &i) {
                             return std::string(caller_name(i.param));
                         });

// ---- register and unregister after late replies --------------------------------

// Load/unload cycles, each with a late reply just before the register or
// the unregister request: the server sees every register and unregister
// request as sent, in pairs with the same client identifier.
struct cycle_case {
    const char *name;
    // false: this process loads, its call is answered late, it unloads.
    // true: this process's call is answered late, and at once another
    // process loads and unloads.
    bool other_client_loads;
};

void PrintTo(const cycle_case &c, std::ostream *os) { *os << c.name; }

class owed_cycles : public ::testing::TestWithParam<cycle_case> {
protected:
    kob::library lib;
    void SetUp() override { ASSERT_TRUE(rec::start_server()); }
    bool load() { return kob::load_library(harness::dll_path(), &lib, NULL) == kob::LOAD_OK; }
    void TearDown() override
    {
        kob::unload_library(&lib);
        rec::stop_server();
        EXPECT_EQ(rec::objects_left(), std::vector<std::string>());
    }
};

TEST_P(owed_cycles, register_and_unregister_reach_the_server_in_pairs)
{
    const int CYCLES = 5;
    const bool other = GetParam().other_client_loads;
    if (other) {
        ASSERT_TRUE(load());
    }
    ASSERT_TRUE(rec::wait_idle(5000));
    rec::clear_records();
    for (int cycle = 0; cycle < CYCLES; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        HANDLE client = NULL;
        harness::client_steer steer;
        ASSERT_TRUE(steer.ok());
        if (other) {
            steer.allow_unload();   // the client unloads right after its load
            ASSERT_NE(client = kob::spawn(client_command("gate")), (HANDLE)NULL);
            ASSERT_TRUE(steer.wait_ready(1, {client}));
        } else {
            ASSERT_TRUE(load());
            ASSERT_TRUE(rec::wait_idle(5000));
        }
        rec::script({late_answer()});
        int32_t mode = MODE_UNTOUCHED;
        ASSERT_EQ(KOB_WAIT_TIMEOUT, first_call(lib, &mode));
        if (other) {
            steer.go();
            EXPECT_EQ(0, kob::wait_exit_code(client, 30000)) << "the other client's load failed";
        } else {
            kob::unload_library(&lib);
        }
        ASSERT_TRUE(rec::wait_idle(10000));
    }

    std::vector<rec::request> seen = rec::records();
    ASSERT_EQ((size_t)(3 * CYCLES), seen.size());
    const std::string caption = other ? "kobclient.exe" : harness::program_name();
    for (int cycle = 0; cycle < CYCLES; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const rec::request *r = &seen[3 * cycle];
        // The late call comes before the register request, or between it
        // and the unregister request.
        const rec::request &late = other ? r[0] : r[1];
        const rec::request &reg = other ? r[1] : r[0];
        const rec::request &unreg = r[2];
        EXPECT_EQ(FIRST_CODE, late.code());
        EXPECT_EQ(FIRST_DEVICE, late.word(KOB_OFF_WORD4));
        EXPECT_EQ(KOB_CMD_REGISTER, reg.code());
        EXPECT_EQ(caption, std::string((const char *)reg.block + KOB_OFF_CAPTION));
        EXPECT_EQ(KOB_CMD_UNREGISTER, unreg.code());
        EXPECT_EQ(reg.word(KOB_OFF_WORD4), unreg.word(KOB_OFF_WORD4)) << "not the registered client";
    }
    int registers = 0, unregisters = 0;
    for (const rec::request &r : seen) {
        registers += r.code() == KOB_CMD_REGISTER;
        unregisters += r.code() == KOB_CMD_UNREGISTER;
    }
    EXPECT_EQ(CYCLES, registers);
    EXPECT_EQ(CYCLES, unregisters);
}

INSTANTIATE_TEST_SUITE_P(cases, owed_cycles, ::testing::Values(
    cycle_case{"late_reply_then_own_unload", false},
    cycle_case{"late_reply_then_another_client_loads_and_unloads", true}),
    [](const ::testing::TestParamInfo<cycle_case> &i) { return std::string(i.param.name); });

} // namespace
