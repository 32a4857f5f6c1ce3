// Command handling of the simulator: one table row per command code (or per
// block of four NQ7 channel codes). handle_request reads a request from the
// request block, runs it against the server state and fills an exchange;
// write_reply puts the reply into the block. Neither allocates, so the
// Win32 wait loop can call them on every request.
#ifndef KOBSIM_COMMANDS_H
#define KOBSIM_COMMANDS_H

#include <stdint.h>

#include "sim_bus.h"
#include "kob/block.h"

namespace kobsim {

// Result codes of the simulator (0 is success).
enum result_code : int32_t {
    RESULT_OK = 0,
    RESULT_NOT_INITIALISED = 3001,
    RESULT_NO_DEVICE = 3002,
    RESULT_WRONG_FAMILY = 3003,
    RESULT_OUT_OF_RANGE = 3004,
    RESULT_UNKNOWN_COMMAND = 3005,
    RESULT_ADDRESS_IN_USE = 3006,
    RESULT_ASLEEP = 3007,
    RESULT_CLIENTS_FULL = 3008
};

// The sizes of the exchange are the block's (kob/block.h); the
// message at 512 has its NUL within KOB_REPLY_TEXT_SIZE, so at most 511
// characters.
enum { CLIENTS_MAX = 64 };

struct reply {
    int32_t result;
    int nwords;                     // reply words from offset 8
    int32_t word[KOB_REPLY_WORDS_MAX];
    int nraw;                       // raw reply bytes from offset 512
    uint8_t raw[KOB_RAW_REPLY_BYTES];
    char message[KOB_REPLY_TEXT_SIZE];   // written at 512 when result != 0
};

struct command_row;

struct exchange {
    int32_t code, w4, w8;
    const command_row *row;         // NULL for an unknown code
    reply r;
};

struct client {
    int32_t id;
    char caption[KOB_CAPTION_SIZE];
};

struct server {
    bus b;
    client clients[CLIENTS_MAX];
    int nclients;
    bool ever_registered;
    bool idle;                      // the last registered client has gone
};

void server_load(server &s, const bus_setup &setup, int64_t now_ns);

// Reads the request at `block` (at least 1024 bytes), handles it at time
// `now_ns` and fills `e` with the request and the reply.
void handle_request(server &s, const uint8_t *block, int64_t now_ns, exchange &e);
// Writes the result code, the reply words, the raw reply bytes and, for a
// non-zero result, the message into the block.
void write_reply(uint8_t *block, const reply &r);

// Name of a command code ("Q4GetPosition"), or NULL when it has none.
const char *command_name(int32_t code);
// How many request words (at 4, then 8) the library sends with a command:
// 0, 1 or 2; -1 for a code without a command. The others hold what an
// earlier request left.
int command_request_words(int32_t code);
// Code of a command name (case-insensitive, also "Register"), or -1.
int32_t command_code(const char *name);

// Fault injection, chosen per command code.
enum fault_kind { FAULT_DELAY, FAULT_NO_ANSWER, FAULT_FAIL };
struct fault_rule {
    int32_t code;
    fault_kind kind;
    uint32_t delay_ms;
    int32_t result;
    char message[KOB_REPLY_TEXT_SIZE];
};

// What the wait loop does with one request.
struct action {
    bool answer;                    // false: write nothing, set no signal
    uint32_t delay_ms;              // write the reply only after this
    bool failed;                    // a FAIL rule wrote the reply
};

// handle_request with the fault rules of the request's code applied, all
// of them together: a FAIL rule replaces the handling (the state is not
// changed), DELAY and NO_ANSWER only change what the loop does with the
// reply.
action serve_request(server &s, const uint8_t *block, int64_t now_ns,
                     const fault_rule *rules, int nrules, exchange &e);

}  // namespace kobsim

#endif
