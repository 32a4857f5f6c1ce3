// The panel's state line from the outcomes of its calls and the exchange
// record read after them: a server that has ended is said at once with the
// button that starts one; a server whose state cannot be told only once
// nothing has been answered for a while; any answer ends it; and a start
// from the line is followed to its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_watch.h"

using namespace kobpanel;

namespace {

const char GONE_TEXT[] =
    "the server (process 1234) is gone (its objects are held by 1 client); start one with KOBSrv32.EXE: it takes over";

outcome done(const char *export_name, int32_t status)
{
    outcome o;
    o.c = make_call(export_name, 2);
    o.status = status;
    return o;
}

// A polling pass of a Q4: its calls' statuses in order.
std::vector<outcome> pass(std::vector<int32_t> statuses)
{
    const char *calls[] = {"GetAllDeviceInfo", "Q4GetMode", "Q4GetResolution", "Q4GetPosition"};
    std::vector<outcome> r;
    for (size_t i = 0; i < statuses.size(); i++)
        r.push_back(done(calls[i % 4], statuses[i]));
    return r;
}

kob::channel_status channel(kob::channel_server server)
{
    kob::channel_status s;
    s.server = server;
    s.pid = server == kob::CHANNEL_OUR_SERVER || server == kob::CHANNEL_OUR_SERVER_GONE ? 1234 : 0;
    s.clients = 1;
    return s;
}

const kob::channel_status GONE = channel(kob::CHANNEL_OUR_SERVER_GONE);
const kob::channel_status ALIVE = channel(kob::CHANNEL_OUR_SERVER);

// A watch whose server was seen gone at 1000 ms.
server_watch gone_at_1000()
{
    server_watch w;
    w.note(pass({0, 0, 0, 0}), ALIVE, 0);
    EXPECT_EQ(w.note(pass({258}), GONE, 1000), server_watch::CHANGED);
    return w;
}

} // namespace

TEST(ServerWatch, WhatGetsNoAnswer)
{
    struct row {
        const char *call;
        int32_t status;
        bool no_answer;
    };
    const row rows[] = {
        {"Q4GetPosition", 258, true},  {"Q4GetPosition", 128, true},     {"Q4GetPosition", -1, true},
        {"Q4GetPosition", 1000100, true}, {"InitializeKOB", 1000101, true},
        // Answers: success, the server's failures, a question's answer.
        {"Q4GetPosition", 0, false},   {"Q4GetPosition", 3001, false},   {"IsInitialized", 1000101, false},
        {"GetNumberOfDevices", 5, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.call) + " " + std::to_string(r.status));
        EXPECT_EQ(got_no_answer(done(r.call, r.status)), r.no_answer);
    }
}

TEST(ServerWatch, AServerThatHasEndedIsSaidAtOnceWithTheButtonThatStartsOne)
{
    server_watch w = gone_at_1000();
    EXPECT_TRUE(w.line().shown);
    EXPECT_EQ(w.line().text, GONE_TEXT);
    EXPECT_EQ(w.line().button, START_BUTTON);
    // The same again changes nothing: the window is not laid out anew.
    EXPECT_EQ(w.note(pass({258}), GONE, 2000), server_watch::UNCHANGED);
    EXPECT_EQ(w.note(pass({1000100}), GONE, 3000), server_watch::UNCHANGED);

    // A pass that was answered before the server ended: said at once too.
    server_watch mid;
    EXPECT_EQ(mid.note(pass({0, 0, 258}), GONE, 500), server_watch::CHANGED);
    EXPECT_EQ(mid.line().text, GONE_TEXT);
}

// Whether such a server runs cannot be told: only after SILENT_MS without
// any answer, and without a button (a simulator would not take over).
TEST(ServerWatch, AServerWhoseStateCannotBeToldIsSaidOnlyAfterAWhileWithoutAnswers)
{
    const double S = server_watch::SILENT_MS;
    struct row {
        const char *what;
        kob::channel_status after;
        int32_t status;
        const char *text;
    };
    const row rows[] = {
        {"ours alive, no reply", ALIVE, 258,
         "no answer from the server: it (process 1234) runs but did not answer in time: it is busy or stuck "
         "(kobctl channel status says whether a reply is owed)"},
        {"ours alive, the lock held", ALIVE, 1000100,
         "no answer from the server: the bus lock stayed held (another client's call is in progress, or hangs); "
         "the server (process 1234) runs: try again, and look at the other clients"},
        {"a server that keeps no record", channel(kob::CHANNEL_UNKNOWN_SERVER), 258,
         "no answer from the server: it keeps no exchange record, so whether it runs cannot be told; check that it "
         "runs, or restart it (kobctl channel reset settles a reply it owes)"},
        {"no record", channel(kob::CHANNEL_NO_RECORD), 258,
         "no answer from the server: there is no exchange record (no client of this library version holds the "
         "channel); check that the server runs"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        server_watch w;
        w.note(pass({0}), r.after, 0);
        for (double t = 1000; t < 1000 + S; t += 1000) {
            EXPECT_EQ(w.note(pass({r.status}), r.after, t), server_watch::UNCHANGED) << t;
            EXPECT_FALSE(w.line().shown) << t;
        }
        EXPECT_EQ(w.note(pass({r.status}), r.after, 1000 + S), server_watch::CHANGED);
        EXPECT_TRUE(w.line().shown);
        EXPECT_EQ(w.line().text, r.text);
        EXPECT_EQ(w.line().button, "");
    }
}

// A server that answers some calls and not others (one delayed past its
// time-out) is slow, not silent: no line, however long it lasts.
TEST(ServerWatch, AServerThatAnswersSomeCallsIsNotSaidToBeSilent)
{
    server_watch w;
    for (double t = 0; t < 60000; t += 2000) {
        EXPECT_EQ(w.note(pass({0, 0, 0, 258}), ALIVE, t), server_watch::UNCHANGED);
        EXPECT_EQ(w.note(pass({258}), ALIVE, t + 1000), server_watch::UNCHANGED);
        EXPECT_EQ(w.note(pass({258}), ALIVE, t + 1900), server_watch::UNCHANGED);
    }
    EXPECT_FALSE(w.line().shown);
}

TEST(ServerWatch, OnceShownTheLineStaysUntilAnAnswerComes)
{
    server_watch w = gone_at_1000();
    // A new server of ours has the record now, but the call got no answer
    // (it was voided at the takeover): still no answer, said as such.
    EXPECT_EQ(w.note(pass({258}), ALIVE, 1500), server_watch::CHANGED);
    EXPECT_TRUE(w.line().shown);
    EXPECT_EQ(w.line().text.rfind("no answer from the server: it (process 1234) runs", 0), 0u) << w.line().text;
    EXPECT_EQ(w.line().button, "");

    // Any answer ends it, once: the panel reads the bus again then.
    EXPECT_EQ(w.note(pass({3001}), ALIVE, 2000), server_watch::RECOVERED);
    EXPECT_FALSE(w.line().shown);
    EXPECT_EQ(w.note(pass({0}), ALIVE, 2100), server_watch::UNCHANGED);
    // And the silence is counted afresh.
    EXPECT_EQ(w.note(pass({258}), ALIVE, 2200), server_watch::UNCHANGED);
    EXPECT_FALSE(w.line().shown);
}

TEST(ServerWatch, AStartFromTheLineIsAwaitedUntilTheServerAnswers)
{
    server_watch w = gone_at_1000();
    EXPECT_EQ(w.started(77, 1500), server_watch::CHANGED);
    EXPECT_TRUE(w.starting());
    EXPECT_EQ(w.line().text, "KOBSrv32.EXE started (process 77): waiting for it to take over\xe2\x80\xa6");
    EXPECT_EQ(w.line().button, "") << "no second start while one is awaited";
    // The calls still get no answer until it has taken over; a first
    // process that exits 0 has left a copy of itself serving.
    EXPECT_EQ(w.note(pass({258}), GONE, 2000), server_watch::UNCHANGED);
    EXPECT_EQ(w.start_ended(77, 0), server_watch::UNCHANGED);
    EXPECT_EQ(w.tick(1500 + server_watch::START_WAIT_MS - 1), server_watch::UNCHANGED);
    EXPECT_TRUE(w.starting());
    EXPECT_EQ(w.note(pass({3001}), ALIVE, 2500), server_watch::RECOVERED);
    EXPECT_FALSE(w.starting());
    EXPECT_FALSE(w.line().shown);
}

// A start that does not take over says why and offers the start again.
TEST(ServerWatch, AStartThatDoesNotTakeOverSaysWhyAndOffersItAgain)
{
    struct row {
        const char *what;
        server_watch::change (*event)(server_watch &w);
        const char *text;
    };
    const row rows[] = {
        {"refused its options", [](server_watch &w) { return w.start_ended(77, 1); },
         "KOBSrv32.EXE (process 77) ended with exit code 1: it refused its options (KOBSIM_OPTIONS included) or "
         "its bus file"},
        {"another server holds the objects", [](server_watch &w) { return w.start_ended(77, 2); },
         "KOBSrv32.EXE (process 77) ended with exit code 2 without taking over: another simulator runs, or the "
         "objects belong to another kind of server or cannot be created (KOBSrv32.EXE --foreground says which)"},
        {"another exit code", [](server_watch &w) { return w.start_ended(77, 9); },
         "KOBSrv32.EXE (process 77) ended with exit code 9 without taking over"},
        {"no answer in time", [](server_watch &w) { return w.tick(1500 + server_watch::START_WAIT_MS); },
         "KOBSrv32.EXE (process 77) has not answered within 15 s"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        server_watch w = gone_at_1000();
        w.started(77, 1500);
        EXPECT_EQ(w.start_ended(78, 2), server_watch::UNCHANGED) << "another process's end";
        EXPECT_EQ(r.event(w), server_watch::CHANGED);
        EXPECT_FALSE(w.starting());
        EXPECT_EQ(w.line().text, r.text);
        EXPECT_EQ(w.line().button, START_BUTTON);
        // Further calls without an answer leave the reason in sight.
        EXPECT_EQ(w.note(pass({258}), GONE, 20000), server_watch::UNCHANGED);
        EXPECT_EQ(w.line().text, r.text);
    }

    server_watch w = gone_at_1000();
    EXPECT_EQ(w.start_failed("there is no KOBSrv32.EXE beside kobpanel (in C:\\kob\\)"), server_watch::CHANGED);
    EXPECT_EQ(w.line().text, "KOBSrv32.EXE could not be started: there is no KOBSrv32.EXE beside kobpanel (in C:\\kob\\)");
    EXPECT_EQ(w.line().button, START_BUTTON);
    // Started again, and answered: all over.
    w.started(80, 3000);
    EXPECT_EQ(w.note(pass({0}), ALIVE, 3500), server_watch::RECOVERED);
    EXPECT_EQ(w.tick(3000 + server_watch::START_WAIT_MS), server_watch::UNCHANGED);
    EXPECT_FALSE(w.line().shown);
}
