// What the simulator finds when it starts, and what it does about it: start
// afresh, adopt the objects a server that has ended left behind, or refuse
// because a live simulator owns them. Portable (the Win32 side only gathers
// the facts), so that every case is unit tested.
#ifndef KOBSIM_STARTUP_H
#define KOBSIM_STARTUP_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "trace_json.h"

namespace kobsim {

// The named objects of the exchange, as bits of startup_survey::existing.
enum sim_object {
    OBJ_BLOCK,         // KOB32FileMap
    OBJ_LOCK,          // KOB32AccessMutex
    OBJ_REQUEST,       // KOB32Request
    OBJ_ACKNOWLEDGE,   // KOB32Acknowledge
    OBJ_STARTED,       // KOB32Started
    OBJ_COUNT
};
const char *sim_object_name(sim_object o);
inline unsigned object_bit(sim_object o) { return 1u << o; }
// The four objects a server creates and clients only open. The started
// signal is not among them: the library creates it before it starts a
// server, so finding it alone is the ordinary start by a loading client.
const unsigned SERVER_OBJECTS =
    (1u << OBJ_BLOCK) | (1u << OBJ_LOCK) | (1u << OBJ_REQUEST) | (1u << OBJ_ACKNOWLEDGE);

// The running marker KOB32SimRunning, a mutex every simulator owns while it
// runs. Taking it is the one step that decides between simulators started
// at the same moment: only one can own it.
enum marker_state {
    MARKER_NEW,         // it did not exist: this simulator created and owns it
    MARKER_FREE,        // it existed, nobody owned it; now this simulator does
    MARKER_ABANDONED,   // its owner ended without releasing it; now this simulator owns it
    MARKER_HELD,        // a live simulator owns it
};
const char *marker_state_name(marker_state m);

// The request block is 4096 bytes; the exchange uses the first 1024. The
// simulator writes a stamp of its own near the end, so that a later
// simulator can tell a block made by a simulator from one made by another
// server (which holds no running marker, so whether it still runs cannot be
// known).
enum { SIM_BLOCK_SIZE = 4096, SIM_STAMP_OFFSET = SIM_BLOCK_SIZE - 16 };
void stamp_block(uint8_t *block, uint32_t process_id);
// false when the block carries no stamp; otherwise the process id of the
// simulator that stamped it last.
bool read_stamp(const uint8_t *block, uint32_t &process_id);

enum block_state {
    BLOCK_ABSENT,      // KOB32FileMap does not exist
    BLOCK_SIMULATOR,   // it exists with a simulator's stamp
    BLOCK_FOREIGN,     // it exists without one: another server made it
};

struct startup_survey {
    marker_state marker;
    unsigned existing;      // object_bit()s of the objects that existed before this simulator created any
    block_state block;
    uint32_t block_owner;   // BLOCK_SIMULATOR: the process id in the stamp
};

enum startup_plan {
    PLAN_FRESH,            // no server objects: create them
    PLAN_ADOPT,            // a simulator's objects, and it has ended: open them, create the missing ones, serve
    PLAN_REFUSE,           // a live simulator runs: touch nothing, exit 2
    PLAN_REFUSE_FOREIGN,   // another server's block: touch nothing, exit 2
};
startup_plan plan_startup(const startup_survey &s);

// "KOB32FileMap, KOB32Request" for the bits in `objects`, "none" for none.
std::string object_list(unsigned objects);

// What an adopting simulator found on the exchange record when it began on
// it (it does not wait for the access lock: the record tells).
struct channel_found {
    bool record;      // the record is this version's: the simulator keeps it
    uint32_t epoch;   // the simulator's epoch on the record
    bool voided;      // a request the ended server took and never answered: voided
    bool pending;     // a request sent and never taken: the first one taken
};

// The console texts (lines that start with "KOBSrv32: " and end in a newline).
// refusal_message is for both refusing plans.
std::string refusal_message(const startup_survey &s);
std::string adoption_message(const startup_survey &s, const channel_found &c);

// The trace line of an adoption, `elapsed_ns` after the start:
//   0.000120 adopt objects=KOB32FileMap,... created=KOB32Started marker=gone owner=1234 epoch=3
//            taken_request=voided pending_request=none
// (owner: the process id in the block's stamp, 0 without one; epoch: the
// simulator's on the exchange record, "other" when the record is another
// version's; taken_request: voided or none; pending_request: taken or
// none). Returns the length written (less than `size`).
size_t format_adoption_trace(char *out, size_t size, int64_t elapsed_ns, const startup_survey &s,
                             const channel_found &c);
// The same in the JSON trace (trace_json.h): "ev":"adopt" with objects,
// created (lists of names), marker, owner, epoch (null: another version's
// record), taken_request and pending_request.
size_t format_adoption_trace_json(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                  const startup_survey &s, const channel_found &c);

}  // namespace kobsim

#endif
