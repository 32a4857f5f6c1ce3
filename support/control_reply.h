// The simulator's control channel as its clients (KOBSrv32.EXE --control,
// kobctl sim, the panel) read it: one reply line per request, a JSON
// object {"ok":true,"result":...} or {"ok":false,"error":"..."}. Portable;
// the connection itself is in win32/control_client.h.
#ifndef KOB_SUPPORT_CONTROL_REPLY_H
#define KOB_SUPPORT_CONTROL_REPLY_H

#include <string>

#include <nlohmann/json.hpp>

#include "sim_names.h"

namespace kob {

enum { CONTROL_REQUEST_MAX = 1024 };     // bytes of one request line, its newline not counted

struct control_reply {
    bool ok = false;
    nlohmann::ordered_json result;   // when ok
    std::string error;               // when not
};

// Reads a reply line (its newline may be there or not). false, with *error
// (when given), when it is no reply of the control channel.
bool parse_control_reply(const std::string &line, control_reply &reply, std::string *error = nullptr);

// A result as people read it, in one form for every command, ending in a
// newline:
//   - a text as it is (the bus file of `bus`);
//   - a list one item a line (`help`, `fault list`; none: no line);
//   - an object: its plain members as key=value words on one line (a text
//     with blanks in double quotes, a list of numbers joined by commas:
//     positions=0,0,5,0), then each member that is an object on a line of
//     its own as "key: " and its words (`remove`: "removed: address=3 ..."),
//     and each list of texts or objects as "key:" and its items indented by
//     two blanks, one a line ("key: none" when it is empty). An item that
//     is an object is its key=value words, a member object within it
//     key.member=value.
std::string control_result_text(const nlohmann::ordered_json &result);

} // namespace kob

#endif
