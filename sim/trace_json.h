// The JSON form of the trace (--trace-json FILE): one object per line, in
// the call log's words from the server's side, so that a client's log and
// the server's trace can be read side by side: the same times (UTC, and the
// monotonic clock every process of the machine shares), the same names of
// the request and the reply, and the exchange record's sequence, which the
// client's log has as sent_seq. Formatted into the caller's fixed buffer
// (kob/json_line.h): nothing is allocated per exchange.
//
// Every line begins {"kob_trace":1, and has "ev", "seq" (the trace's own
// line count), "time", "mono_us", "elapsed_us" (since the simulator
// started) and "pid" (the simulator's), then by event:
//   exchange  call, code, sent_seq (0: no record), req, req_bytes, client,
//             caption, status, reply, reply_bytes, text, fail, delay_ms,
//             no_answer, handling_us
//   skip, void  sent_seq: a stale setting skipped, a cancelled request voided
//   adopt     objects, created, marker, owner, epoch, record, taken_request,
//             pending_request (startup.h)
//   control   request, ok, error
//   start     program, version, mode ("simulator" or "replay"), log (replay)
//   diverged  line (the log line expected, when there is one), difference (replay)
#ifndef KOBSIM_TRACE_JSON_H
#define KOBSIM_TRACE_JSON_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "commands.h"
#include "kob/json_line.h"

namespace kobsim {

enum { TRACE_JSON_LINE_MAX = 4096 };

#define KOB_TRACE_HEAD "{\"kob_trace\":1,"

// When a line's event happened.
struct trace_clock {
    uint64_t utc_us;       // microseconds since 1970, UTC
    uint64_t mono_us;      // the machine's monotonic clock
    int64_t elapsed_ns;    // since the simulator started
};

// What one exchange read from the block besides the words: the raw request
// bytes and the caption, copied while the request was still there.
struct request_copy {
    uint8_t raw[KOB_RAW_REQUEST_BYTES];
    char caption[KOB_CAPTION_SIZE];
};

void copy_request(const uint8_t *block, request_copy &out);

// Starts a line of the event `ev` (the fields every line has).
void trace_json_begin(json_line &l, char *buf, size_t size, const char *ev, uint64_t line_seq,
                      const trace_clock &t, uint32_t pid);

// The request as a command sends it: call, code, sent_seq, req (the words
// the command sends; a code without a command: both), req_bytes, client and
// caption (register and unregister).
void trace_json_request(json_line &l, const exchange &e, const request_copy &r, uint32_t sent_seq);

size_t format_trace_json_exchange(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                  uint32_t sent_seq, const exchange &e, const request_copy &r, const action &a,
                                  uint64_t handling_ns);
size_t format_trace_json_sequence(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                  const char *ev, uint32_t sent_seq);
size_t format_trace_json_control(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                 const std::string &request, bool ok, const std::string &error);
// The first line: the program, its version, "simulator" or "replay", and
// the replayed log's name.
size_t format_trace_json_start(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                               const char *mode, const std::string &log);
// A replayed request that matched no recorded call: what was expected
// against what came, and the log line expected (0: none).
size_t format_trace_json_diverged(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                  const std::string &difference, int expected_line);

}  // namespace kobsim

#endif
