// The channel's status as the tools tell it, from records as the library
// and the servers leave them.
#include "exchange_status.h"

#include <gtest/gtest.h>

namespace {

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
    exchange_record foreign = kept(5, 4, 0, 0);
    foreign.flags = 0;
    exchange_record other = kept(1, 1, 1, 1);
    other.version = 1;
    exchange_record one_client = kept(3, 3, 3, 3);
    one_client.clients = 1;
    struct row {
        const char *what;
        exchange_record r;
        bool gone;
        const char *server;
        bool owed;
        const char *text;
    };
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
        EXPECT_STREQ(r.server, kob::channel_server_name(s.server));
        EXPECT_EQ(r.owed, s.owed);
        EXPECT_EQ(r.text, kob::channel_status_text(s));
    }
}

} // namespace
