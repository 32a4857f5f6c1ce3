// Replay: the simulator serving a recorded call log (KOBSrv32.EXE --replay
// LOG), so that an unchanged application sees what it saw in the field.
//
// Each request is answered with what the matching recorded call got: its
// status, reply words, raw reply bytes and the server's message. Matching
// compares only what the command sends (kob/commands.h): its code, its
// request words and raw bytes; the block holds leftovers of earlier
// exchanges besides. Register and unregister are always answered, their
// module handle (it differs between runs, and a 64-bit one is cut to 32
// bits) and caption not compared. Calls that never reached the server are
// not expected.
//
// Order: the block carries no client identity, so a log of one client
// thread at a time (sessions one after another included) is replayed in
// strict order; with threads or processes that called at the same time,
// each request takes the next recorded call of the same key (code, words,
// bytes) in recorded order. --replay-any takes the next unused one of its key
// anywhere in the log, and the last one of its key again once all are used.
//
// A recorded call whose reply did not come in time is answered only after
// its caller's time-out, even as fast as possible: at the moment the log
// shows the late reply taken by a later call, or just past the time-out when
// none took it. Under the exchange record's rules the caller then finds its
// reply owed, and the next call waits for it as in the field.
//
// A request that matches nothing gets RESULT_REPLAY_DIVERGED and a message
// naming what was expected and what came; the replay counts it.
#ifndef KOBSIM_REPLAY_H
#define KOBSIM_REPLAY_H

#include <stdint.h>

#include <string>
#include <vector>

#include "call_log.h"
#include "commands.h"

namespace kobsim {

enum : int32_t { RESULT_REPLAY_DIVERGED = 3009 };

enum replay_order { REPLAY_STRICT, REPLAY_BY_KEY, REPLAY_ANY };

// A request as the server sees it, reduced to what its command sends.
struct replay_key {
    int32_t code = 0;
    std::vector<int32_t> words;
    std::vector<uint8_t> bytes;
    bool operator==(const replay_key &o) const { return code == o.code && words == o.words && bytes == o.bytes; }
};

// "Q4GetPosition(28) req=[1]", "Mcommand(13) req=[3,5] bytes=010203".
std::string describe_key(const replay_key &k);

// A recorded call that reached the server.
struct recorded_call {
    int line = 0;                  // its line in the log
    std::string stream;            // session and thread: who made it
    uint64_t locked_us = 0;        // when it had the lock: the order of the exchanges
    replay_key key;
    bool answered = false;         // its reply was read; otherwise it was held back
    int32_t status = 0;
    std::vector<int32_t> reply;
    std::vector<uint8_t> reply_bytes;
    bool server_text = false;      // the log's text is the server's message
    std::string text;
    uint32_t reply_ms = 0;         // the recorded wait for the reply
    uint32_t hold_ms = 0;          // not answered: the reply comes this long after the request
};

struct replay_log {
    std::vector<recorded_call> calls;   // in the order of the exchanges
    int sessions = 0;                    // sessions with a request that reached the server
    bool one_at_a_time = true;           // no two streams called at the same time: strict order holds
};

// Margin past a caller's time-out for a reply held back, so that the
// caller has given up when it comes.
enum { REPLAY_LATE_MARGIN_MS = 200 };
// Margin before a caller's time-out for a reply that came in time: at the
// recorded speed it comes at the latest this long before the time-out,
// so that the exchange's own cost, which the recorded wait holds already,
// never makes it late.
enum { REPLAY_IN_TIME_MARGIN_MS = 100 };

// Builds the replay from the log's text; false with "line N: ..." in *error.
bool read_replay_log(const std::string &text, replay_log &out, std::string *error);

// The key of the request in a block (at least 1024 bytes).
replay_key key_of_request(const uint8_t *block);

struct replay_answer {
    bool matched = false;
    const recorded_call *call = nullptr;
    reply r;                      // what to write into the block
    uint32_t delay_ms = 0;        // between the request and the reply
    std::string difference;       // not matched: expected against received
    int expected_line = 0;        // not matched: the recorded call expected next (0: none)
};

class replay_matcher {
public:
    replay_matcher(const replay_log &log, replay_order order, bool fast);
    // The answer to a request; register and unregister are answered 0.
    replay_answer answer(const replay_key &k);
    // Every recorded call was served.
    bool finished() const;
    // The recorded calls not served yet, as "line N: <key>".
    std::vector<std::string> unserved() const;
    int divergences() const { return divergences_; }
    replay_order order() const { return order_; }

private:
    const replay_log &log_;
    replay_order order_;
    bool fast_;
    std::vector<bool> served_;
    size_t next_ = 0;             // strict order: the next recorded call
    int divergences_ = 0;
    replay_answer from(const recorded_call &c);
};

}  // namespace kobsim

#endif
