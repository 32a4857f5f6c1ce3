// What the exchange record says about the channel, for the tools: which
// server serves it (none made the record, a server that keeps no record,
// ours alive, ours gone), how many clients hold it, and whether a reply is
// owed. Portable: the Win32 side (win32/channel.h) reads the record and
// asks the system whether its server has ended.
#ifndef KOB_SUPPORT_EXCHANGE_STATUS_H
#define KOB_SUPPORT_EXCHANGE_STATUS_H

#include <stdint.h>

#include <string>

#include "kob/exchange_record.h"

namespace kob {

enum channel_server {
    CHANNEL_NO_RECORD,       // no record: no client of this library version holds the channel
    CHANNEL_OTHER_VERSION,   // a record of another library version
    CHANNEL_UNKNOWN_SERVER,  // a server that keeps no record: whether it runs cannot be told
    CHANNEL_OUR_SERVER,      // the server in the record runs
    CHANNEL_OUR_SERVER_GONE  // the process in the record has ended
};

struct channel_status {
    channel_server server = CHANNEL_NO_RECORD;
    uint32_t pid = 0, epoch = 0;
    uint32_t clients = 0;    // approximate: a client killed never leaves
    uint32_t sent = 0, settled = 0, taken = 0, acked = 0;
    bool owed = false;       // the last request is neither answered nor settled
};

// From a copy of the record; server_gone: the system says its process ended.
channel_status channel_status_of(const exchange_record &r, bool server_gone);
// "none", "other-version", "unknown", "alive", "gone"
const char *channel_server_name(channel_server s);
// One line, without a newline: "the simulator's server (process 1234) runs;
// 2 clients; idle".
std::string channel_status_text(const channel_status &s);

// What a tool tells its user after a call got no answer (the exchange's own
// failure: 128, 258, -1, 1000100, which the call returned as `status`), from
// the channel as it was read after the call: one line, without a newline,
// with what to do. Known: "the server (process 1234) is gone (its objects
// are held by 2 clients); start one with KOBSrv32.EXE: it takes over".
// Otherwise it begins "no answer from the server" and says what to check:
// whether that can be told depends on the kind of server.
std::string no_answer_text(const channel_status &s, int32_t status);

} // namespace kob

#endif
