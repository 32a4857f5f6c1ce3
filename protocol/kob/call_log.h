// The call log's format: what the library writes when KOBDRV_LOG names a
// file, and what the replay server and the tools read. One JSON object per
// line (format 1, fields in README.md, "Call log and replay"); a reader
// refuses a line of a newer format.
#ifndef KOB_PROTOCOL_CALL_LOG_H
#define KOB_PROTOCOL_CALL_LOG_H

#include <stddef.h>
#include <stdint.h>

#define KOB_LOG_ENV "KOBDRV_LOG"
// Every line begins with these bytes, the format's first field: a file is
// taken for a log (and so may be rotated) only when it begins with them.
#define KOB_LOG_HEAD "{\"kob_log\":1,"
#define KOB_LOG_ROTATED_SUFFIX ".1"

enum {
    KOB_LOG_FORMAT = 1,
    KOB_LOG_LINE_MAX = 4096,      // bytes of a line, newline included; a longer one is cut ("cut":true)
    KOB_LOG_PATH_MAX = 260        // the file's name, with %p replaced
};

// Bytes after which the file is renamed to FILE.1 (replacing it) and a new
// FILE begun. Lines go on into the renamed file while the rotation runs;
// past the slack they are dropped until it is done.
#define KOB_LOG_FILE_MAX (64u << 20)
#define KOB_LOG_FILE_SLACK (1u << 20)

// The vocabularies of the fields, by index. ORDER: as the enums.
enum kob_log_lock { KOB_LOG_LOCK_OK, KOB_LOG_LOCK_ABANDONED, KOB_LOG_LOCK_TIMEOUT, KOB_LOG_LOCK_FAILED };
inline constexpr const char *kob_log_lock_words[] = {"ok", "abandoned", "timeout", "failed"};

// "before": how the request that an earlier call left outstanding was
// settled before this call could send.
enum kob_log_before {
    KOB_LOG_BEFORE_IDLE,        // nothing was outstanding
    KOB_LOG_BEFORE_LATE,        // its reply came late (or had come) and was taken: before_seq, before_us
    KOB_LOG_BEFORE_WITHDRAWN,   // the server never took it: taken back
    KOB_LOG_BEFORE_CANCELLED,   // the server might have been taking it: set again, answered or voided
    KOB_LOG_BEFORE_GONE,        // the server that took it has ended
    KOB_LOG_BEFORE_RESTARTED,   // a server that keeps no record owed it, and a server has started since
    KOB_LOG_BEFORE_EXPIRED,     // a server that keeps no record owed it for 60 s: given up
    KOB_LOG_BEFORE_OWED         // its reply is still owed: this call sent nothing
};
inline constexpr const char *kob_log_before_words[] = {"idle",      "late",      "withdrawn", "cancelled",
                                                       "gone",      "restarted", "expired",   "owed"};

// "request": what became of this call's request.
enum kob_log_request {
    KOB_LOG_NOT_SENT,           // never reached the server: see "why"
    KOB_LOG_ANSWERED,           // the reply was read
    KOB_LOG_VOIDED,             // the server that took it has ended: no reply
    KOB_LOG_WITHDRAWN,          // no reply in time, taken back before the server saw it
    KOB_LOG_OWED,               // no reply in time (or the wait failed): the reply is owed
    KOB_LOG_NO_REQUEST          // the call makes none (GetLastErrorText)
};
inline constexpr const char *kob_log_request_words[] = {"not_sent", "answered", "voided", "withdrawn", "owed",
                                                        "none"};

// "why": why a request was not sent.
enum kob_log_why {
    KOB_LOG_WHY_REFUSED,        // the library refused the arguments (13000, 13001, 13002)
    KOB_LOG_WHY_LOCK,           // the lock was not had (1000100)
    KOB_LOG_WHY_OWED,           // an earlier reply is still owed
    KOB_LOG_WHY_TIME            // less than half of the time-out was left once the earlier one was settled
};
inline constexpr const char *kob_log_why_words[] = {"refused", "lock", "owed", "time"};

#endif
