// The channel's status from the exchange record (exchange_status.h).
#include "exchange_status.h"

#include "KOBDrv32.h"

namespace kob {

channel_status channel_status_of(const exchange_record &r, bool server_gone)
{
    channel_status s;
    if (r.magic == 0 && r.version == 0)
        return s;
    if (r.magic != KOB_RECORD_MAGIC || r.version != KOB_RECORD_VERSION) {
        s.server = CHANNEL_OTHER_VERSION;
        return s;
    }
    bool keeps = (r.flags & KOB_RECORD_KEEPS) != 0;
    s.server = !keeps ? CHANNEL_UNKNOWN_SERVER : server_gone ? CHANNEL_OUR_SERVER_GONE : CHANNEL_OUR_SERVER;
    s.pid = keeps ? r.pid : 0;
    s.epoch = r.epoch;
    s.clients = r.clients;
    s.sent = r.sent;
    s.settled = r.settled;
    s.taken = r.taken;
    s.acked = r.acked;
    s.owed = r.sent != r.settled && (!keeps || r.acked != r.sent);
    return s;
}

const char *channel_server_name(channel_server s)
{
    switch (s) {
    case CHANNEL_NO_RECORD: return "none";
    case CHANNEL_OTHER_VERSION: return "other-version";
    case CHANNEL_UNKNOWN_SERVER: return "unknown";
    case CHANNEL_OUR_SERVER: return "alive";
    case CHANNEL_OUR_SERVER_GONE: return "gone";
    }
    return "?";
}

std::string channel_status_text(const channel_status &s)
{
    switch (s.server) {
    case CHANNEL_NO_RECORD:
        return "no exchange record: no client of this library version holds the channel";
    case CHANNEL_OTHER_VERSION:
        return "the exchange record is another library version's";
    default:
        break;
    }
    std::string t;
    if (s.server == CHANNEL_UNKNOWN_SERVER)
        t = "a server that keeps no record serves the channel (whether it runs cannot be told)";
    else
        t = "the server (process " + std::to_string(s.pid) + ") " +
            (s.server == CHANNEL_OUR_SERVER ? "runs" : "has ended");
    t += "; held by " + std::to_string(s.clients) + (s.clients == 1 ? " client" : " clients");
    if (!s.owed)
        return t + "; idle";
    t += "; the reply to request " + std::to_string(s.sent) + " is owed";
    if (s.server != CHANNEL_UNKNOWN_SERVER)
        t += s.taken == s.sent ? " (taken by the server)" : " (not taken yet)";
    return t;
}

std::string no_answer_text(const channel_status &s, int32_t status)
{
    std::string clients = std::to_string(s.clients) + (s.clients == 1 ? " client" : " clients");
    switch (s.server) {
    case CHANNEL_OUR_SERVER_GONE:
        return "the server (process " + std::to_string(s.pid) + ") is gone (its objects are held by " + clients +
               "); start one with KOBSrv32.EXE: it takes over";
    case CHANNEL_OUR_SERVER:
        if (status == KOB_ERR_LOCK_TIMEOUT)
            return "no answer from the server: the bus lock stayed held (another client's call is in progress, "
                   "or hangs); the server (process " + std::to_string(s.pid) +
                   ") runs: try again, and look at the other clients";
        return "no answer from the server: it (process " + std::to_string(s.pid) +
               ") runs but did not answer in time: it is busy or stuck (kobctl channel status says whether a reply "
               "is owed)";
    case CHANNEL_UNKNOWN_SERVER:
        return "no answer from the server: it keeps no exchange record, so whether it runs cannot be told; check "
               "that it runs, or restart it (kobctl channel reset settles a reply it owes)";
    case CHANNEL_OTHER_VERSION:
        return "no answer from the server: the exchange record is another library version's: every program on "
               "the bus must use the same version of the library";
    case CHANNEL_NO_RECORD:
        break;
    }
    return "no answer from the server: there is no exchange record (no client of this library version holds the "
           "channel); check that the server runs";
}

} // namespace kob
