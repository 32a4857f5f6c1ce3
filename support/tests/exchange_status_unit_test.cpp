// The channel's status as the tools tell it, from records as the library
// and the servers leave them.
#include "exchange_status.h"

#include <gtest/gtest.h>

namespace {

// Builds exchange records by hand and checks what the tools say of them, so no server or shared
// memory is needed. Each record goes through channel_status_of together with a flag for whether
// the server's process has ended; the status is then put into words by channel_status_text, or by
// no_answer_text after a failed call. The process 1234 and the 2 clients set here come back in the
// expected texts.
exchange_record kept(uint32_t sent, uint32_t settled, uint32_t taken, uint32_t acked)
{
    exchange_record r = {};
    r.magic = KOB_RECORD_MAGIC;
    r.version = KOB_RECORD_VERSION;
    r.flags = KOB_RECORD_KEEPS | KOB_RECORD_REQUEST_AUTO_RESET;
    r.pid = 1234;
    r.clients = 2;
    r.sent = sent;
    r.settled = settled;
    r.taken = taken;
    r.acked = acked;
    return r;
}

TEST(ChannelStatus, FromTheRecord)
{
    // With no flags the record does not claim that the server keeps it, so `taken` and `acked` at
    // 0 prove nothing. The reply is owed because `sent` 5 is ahead of `settled` 4.
    exchange_record foreign = kept(5, 4, 0, 0);
    foreign.flags = 0;
    // Only the version differs from a good record, and that is enough: the server is
    // "other-version" and nothing is reported as owed.
    exchange_record other = kept(1, 1, 1, 1);
    other.version = 1;
    exchange_record one_client = kept(3, 3, 3, 3);
    one_client.clients = 1;
    struct row {
        const char *what;
        exchange_record r;
        // Whether the process has ended is not in the record; the caller finds it out and passes
        // it in.
        bool gone;
        const char *server;
        bool owed;
        const char *text;
    };
    // For a server that keeps the record, `settled` behind `sent` is not enough to owe a reply.
    // With 7, 6, 7, 7 request 7 was acknowledged and the channel is idle; with 7, 6, 7, 6 it was
    // taken but not acknowledged, so its reply is owed; with 7, 6, 6, 6 it was not even taken.
    const row rows[] = {
        {"no record", exchange_record(), false, "none", false,
         "no exchange record: no client of this library version holds the channel"},
        {"another version's", other, false, "other-version", false,
         "the exchange record is another library version's"},
        {"idle", kept(7, 7, 7, 7), false, "alive", false, "the server (process 1234) runs; held by 2 clients; idle"},
        {"one client", one_client, false, "alive", false, "the server (process 1234) runs; held by 1 client; idle"},
        {"answered, its waiter gave up", kept(7, 6, 7, 7), false, "alive", false,
         "the server (process 1234) runs; held by 2 clients; idle"},
        {"owed, taken", kept(7, 6, 7, 6), false, "alive", true,
         "the server (process 1234) runs; held by 2 clients; the reply to request 7 is owed (taken by the server)"},
        {"owed, server gone", kept(7, 6, 6, 6), true, "gone", true,
         "the server (process 1234) has ended; held by 2 clients; the reply to request 7 is owed (not taken yet)"},
        {"a server that keeps no record", foreign, false, "unknown", true,
         "a server that keeps no record serves the channel (whether it runs cannot be told); held by 2 clients; "
         "the reply to request 5 is owed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        kob::channel_status s = kob::channel_status_of(r.r, r.gone);
        // The server's name is a C string, so its characters are compared, not its address.
        EXPECT_STREQ(r.server, kob::channel_server_name(s.server));
        EXPECT_EQ(r.owed, s.owed);
        EXPECT_EQ(r.text, kob::channel_status_text(s));
    }
}

// After a call got no answer: said once, with what to do, by what the
// record tells of the server.
TEST(ChannelStatus, WhatToSayWhenACallGotNoAnswer)
{
    // The same two special records as in the test above: one from a server that keeps no record,
    // one of another version.
    exchange_record foreign = kept(5, 4, 0, 0);
    foreign.flags = 0;
    exchange_record other = kept(1, 1, 1, 1);
    other.version = 1;
    struct row {
        const char *what;
        exchange_record r;
        bool gone;
        // The status the failed call returned. It comes with the record because the advice for a
        // running server differs between a reply that did not come in time and a lock that stayed
        // held.
        int32_t status;
        const char *text;
    };
    // A server that is gone gets its own opening and the advice to start one; the other rows begin
    // with "no answer from the server". The texts are compared whole, so any change of wording
    // must be made here too.
    const row rows[] = {
        {"gone", kept(7, 7, 7, 7), true, 258,
         "the server (process 1234) is gone (its objects are held by 2 clients); start one with KOBSrv32.EXE: "
         "it takes over"},
        {"alive, no reply", kept(7, 6, 7, 6), false, 258,
         "no answer from the server: it (process 1234) runs but did not answer in time: it is busy or stuck "
         "(kobctl channel status says whether a reply is owed)"},
        {"alive, the lock held", kept(7, 7, 7, 7), false, 1000100,
         "no answer from the server: the bus lock stayed held (another client's call is in progress, or hangs); "
         "the server (process 1234) runs: try again, and look at the other clients"},
        {"a server that keeps no record", foreign, false, 258,
         "no answer from the server: it keeps no exchange record, so whether it runs cannot be told; check that "
         "it runs, or restart it (kobctl channel reset settles a reply it owes)"},
        {"another version's record", other, false, 258,
         "no answer from the server: the exchange record is another library version's: every program on the bus "
         "must use the same version of the library"},
        {"no record", exchange_record(), false, 258,
         "no answer from the server: there is no exchange record (no client of this library version holds the "
         "channel); check that the server runs"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.text, kob::no_answer_text(kob::channel_status_of(r.r, r.gone), r.status));
    }
}

} // namespace
