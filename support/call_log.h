// The library's call log (KOBDRV_LOG) as its readers see it: the replay
// server, and the tools that show it. One line of the log, its fields typed
// and its texts and raw bytes back to bytes; a log of a newer format, a line
// that is not JSON or lacks a field its event needs, is refused with its
// line number. The format is written down in kob/call_log.h and README.md.
#ifndef KOB_SUPPORT_CALL_LOG_H
#define KOB_SUPPORT_CALL_LOG_H

#include <stdint.h>

#include <string>
#include <vector>

namespace kob {

struct log_line {
    int number = 0;                 // its line in the file, from 1
    int format = 0;                 // "kob_log"
    std::string ev;                 // "load", "unload", "call"
    std::string session;
    uint64_t seq = 0, mono_us = 0;
    std::string time;               // UTC, ISO 8601 with microseconds
    uint32_t pid = 0, tid = 0;
    bool cut = false;               // the line was too long: its text is cut short, later fields left out

    // The load line's own fields.
    bool ok = true;                 // false: a load that failed before its register request (why says why)
    std::string library, version, program;
    int bits = 0;

    // The call (or Register, Unregister) and what it saw.
    std::string call;
    int32_t code = 0;
    std::vector<int32_t> args;      // the by-value arguments in call order
    std::string lock;               // "" (refused before the lock), "ok", "abandoned", "timeout", "failed"
    std::string before;             // "" when the lock was not had
    uint32_t before_seq = 0;
    std::string request;            // "not_sent", "answered", "voided", "withdrawn", "owed"; "none" (GetLastErrorText)
    std::string why;                // not sent: "refused", "lock", "owed", "time"; a failed load: its reason
    uint32_t sent_seq = 0;
    int32_t ack = 0;
    std::vector<int32_t> req;       // the request words as sent (the first at 4, the second at 8)
    bool has_req_bytes = false;
    std::vector<uint8_t> req_bytes;
    std::string caption;            // the register request's

    // What came back.
    bool has_status = false;
    int32_t status = 0;
    std::vector<int32_t> reply;     // the reply words read, from offset 8 on
    bool has_reply_bytes = false;
    std::vector<uint8_t> reply_bytes;
    bool has_text = false;
    std::string text;               // the message the call left in the error text, byte for byte

    uint64_t lock_us = 0, before_us = 0, reply_us = 0, total_us = 0;

    // The request reached the server (it was written and signalled).
    bool reached_server() const
    {
        return request == "answered" || request == "voided" || request == "withdrawn" || request == "owed";
    }
};

// One line (without its newline); false with the reason in *error.
bool parse_log_line(const std::string &text, log_line &out, std::string *error);
// Every line of a log (blank lines are skipped, and so are runs of NUL
// bytes: places in the file that a writer took and never wrote, since it
// ended in between); false with "line N: ..." in *error for the first line
// refused. With texts, each line's JSON object as it stands in the file
// goes there too, one for each line of out.
bool read_log(const std::string &text, std::vector<log_line> &out, std::string *error,
              std::vector<std::string> *texts = nullptr);

// A text as the log stores it (every character below U+0100 stands for one
// byte) back to its bytes; false when a character is beyond U+00FF.
bool log_text_bytes(const std::string &utf8, std::string &bytes);

} // namespace kob

#endif
