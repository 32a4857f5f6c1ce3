/*
 * Turns what was found at start into one of four plans, and words the console and trace texts that
 * report a refusal or an adoption. plan_startup makes the decision from the survey alone;
 * refusal_message asks it again to choose its wording, while the adoption texts also need what was
 * found on the exchange record. The functions keep no state between calls and create or open no
 * object, so the caller must have finished gathering the facts first. stamp_block and read_stamp
 * are two halves of one layout and have to change together, because a later simulator reads what
 * an earlier one wrote.
 */
#include "startup.h"

#include <stdio.h>
#include <string.h>

#include "kob/block.h"

namespace kobsim {

const char *sim_object_name(sim_object o)
{
    switch (o) {
    case OBJ_BLOCK: return KOB_NAME_BLOCK;
    case OBJ_LOCK: return KOB_NAME_LOCK;
    case OBJ_REQUEST: return KOB_NAME_REQUEST;
    case OBJ_ACKNOWLEDGE: return KOB_NAME_ACKNOWLEDGE;
    case OBJ_STARTED: return KOB_NAME_STARTED;
    case OBJ_COUNT: break;
    }
    // Reached for OBJ_COUNT and for a value outside the enum, so that a caller building a text
    // gets a printable string and no null pointer.
    return "?";
}

const char *marker_state_name(marker_state m)
{
    switch (m) {
    // The word tells what was found, not what holds now: the marker was missing, although this
    // simulator has created it since.
    case MARKER_NEW: return "gone";
    case MARKER_FREE: return "free";
    case MARKER_ABANDONED: return "abandoned";
    case MARKER_HELD: return "held";
    }
    return "?";
}

namespace {

// Five objects give 31, the bits 0 to 4. It masks stray bits out of a survey and, with the
// complement, yields the objects that were missing.
const unsigned ALL_OBJECTS = (1u << OBJ_COUNT) - 1;
// Eight characters and no terminating NUL, so sizeof is 8 and the process id follows at 4080 + 8 =
// 4088.
const char STAMP_MAGIC[8] = {'K', 'O', 'B', 'S', 'I', 'M', '0', '1'};

// None takes the plural, to go with "none exist".
const char *exist_verb(unsigned objects) { return __builtin_popcount(objects) == 1 ? " exists" : " exist"; }

// Names come in enum order, and bits from OBJ_COUNT up are ignored. The bits 0 and 2 (value 5)
// give the block and the request with one separator between them; no bits give an empty string,
// which the callers replace as they need.
std::string joined(unsigned objects, const char *separator)
{
    std::string t;
    for (int o = 0; o < OBJ_COUNT; o++)
        if (objects & object_bit((sim_object)o)) {
            if (!t.empty()) t += separator;
            t += sim_object_name((sim_object)o);
        }
    return t;
}

}  // namespace

// Writes 12 bytes from offset 4080, so the block must be mapped in its full size, not just the
// 1024 bytes of the exchange. The id is stored in the machine's own byte order.
void stamp_block(uint8_t *block, uint32_t process_id)
{
    memcpy(block + SIM_STAMP_OFFSET, STAMP_MAGIC, sizeof STAMP_MAGIC);
    memcpy(block + SIM_STAMP_OFFSET + sizeof STAMP_MAGIC, &process_id, sizeof process_id);
}

bool read_stamp(const uint8_t *block, uint32_t &process_id)
{
    // Without the magic, process_id keeps the value the caller gave it.
    if (memcmp(block + SIM_STAMP_OFFSET, STAMP_MAGIC, sizeof STAMP_MAGIC) != 0) return false;
    memcpy(&process_id, block + SIM_STAMP_OFFSET + sizeof STAMP_MAGIC, sizeof process_id);
    return true;
}

startup_plan plan_startup(const startup_survey &s)
{
    // The marker is asked first: a live simulator's block carries a valid stamp and would
    // otherwise pass for one to adopt.
    if (s.marker == MARKER_HELD) return PLAN_REFUSE;
    if (s.block == BLOCK_FOREIGN) return PLAN_REFUSE_FOREIGN;
    // The started signal alone is bit 4, value 16, and 16 & 15 is 0: a fresh start. One server
    // object is enough to adopt.
    return s.existing & SERVER_OBJECTS ? PLAN_ADOPT : PLAN_FRESH;
}

std::string object_list(unsigned objects)
{
    std::string t = joined(objects, ", ");
    return t.empty() ? "none" : t;
}

std::string refusal_message(const startup_survey &s)
{
    unsigned objects = s.existing & ALL_OBJECTS;
    // Whatever is not the foreign plan is worded as a held marker, so the function must not be
    // called for a survey that may start.
    if (plan_startup(s) == PLAN_REFUSE_FOREIGN)
        return "KOBSrv32: " KOB_NAME_BLOCK " was not made by this simulator (" + object_list(objects) +
               exist_verb(objects) +
               "): another server runs, or ran and its clients still hold its objects; the simulator takes over "
               "only a simulator's objects\n";
    std::string t = "KOBSrv32: another simulator is running: it holds KOB32SimRunning";
    // A simulator takes the marker before it creates its objects, so a second one can meet the
    // marker with nothing beside it.
    if (objects) t += ", and " + object_list(objects) + exist_verb(objects);
    else t += " and has not created its objects yet";
    return t + " (stop it with KOBSrv32.EXE --stop)\n";
}

std::string adoption_message(const startup_survey &s, const channel_found &c)
{
    unsigned objects = s.existing & ALL_OBJECTS;
    std::string t = "KOBSrv32: " + object_list(objects) + exist_verb(objects) + " but no simulator runs (KOB32SimRunning " +
                    marker_state_name(s.marker) + "): the ";
    // Without the block there is no stamp to say who made the rest.
    if (s.block == BLOCK_SIMULATOR) t += "simulator (process " + std::to_string(s.block_owner) + ")";
    else t += "server";
    t += " that made them has ended; adopting them";
    // With existing 15 this is 16: just the started signal is reported as created anew.
    unsigned created = ALL_OBJECTS & ~s.existing;
    if (created) t += " (created anew: " + object_list(created) + ")";
    t += "\n";
    if (!c.record) {
        t += "KOBSrv32: the exchange record is another library version's: this simulator keeps no record, and "
             "its clients are not kept in step with late replies\n";
    } else {
        // Independent of the next case: one request may have been voided and another be pending,
        // and then both lines appear.
        if (c.voided)
            t += "KOBSrv32: a request the ended server had taken and never answered was voided: its client, if "
                 "it still waits, returns 258 at once\n";
        if (c.pending)
            t += "KOBSrv32: a request sent to the ended server and never taken is the first this simulator takes: "
                 "its client gets its own reply\n";
    }
    t += "KOBSrv32: the bus starts afresh and is not initialised: clients call InitializeKOB again\n";
    return t;
}

size_t format_adoption_trace(char *out, size_t size, int64_t elapsed_ns, const startup_survey &s,
                             const channel_found &c)
{
    // Leaves before the cut below, which needs room for at least the NUL.
    if (size == 0) return 0;
    // The comma has no space after it, so that a list stays one word of a line whose fields are
    // parted by spaces.
    std::string existing = joined(s.existing & ALL_OBJECTS, ","), created = joined(ALL_OBJECTS & ~s.existing, ",");
    char epoch[16];
    snprintf(epoch, sizeof epoch, "%lu", (unsigned long)c.epoch);
    // 120000 ns become 120 us, printed as 0.000120.
    int64_t us = elapsed_ns / 1000;
    int n = snprintf(out, size,
                     "%lld.%06lld adopt objects=%s created=%s marker=%s owner=%lu epoch=%s taken_request=%s "
                     "pending_request=%s\n",
                     (long long)(us / 1000000), (long long)(us % 1000000), existing.empty() ? "-" : existing.c_str(),
                     created.empty() ? "-" : created.c_str(), marker_state_name(s.marker),
                     s.block == BLOCK_SIMULATOR ? (unsigned long)s.block_owner : 0ul, c.record ? epoch : "other",
                     c.record && c.voided ? "voided" : "none", c.record && c.pending ? "taken" : "none");
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, so n >= size means a cut. With size 10, n becomes 9,
    // out[8] the newline and out[9] stays the NUL; with size 1 the text is empty.
    if ((size_t)n >= size) {   // cut: still one whole line
        n = (int)size - 1;
        if (n > 0) out[n - 1] = '\n';
    }
    return (size_t)n;
}

// Mirrors the text line, except that an empty list is an empty string here and not "-", and a
// record of another version is told by the record flag instead of the word "other".
// trace_json_begin has to come first and json_end last, as it yields the length.
size_t format_adoption_trace_json(char *out, size_t size, uint64_t line_seq, const trace_clock &t, uint32_t pid,
                                  const startup_survey &s, const channel_found &c)
{
    json_line l;
    trace_json_begin(l, out, size, "adopt", line_seq, t, pid);
    std::string existing = joined(s.existing & ALL_OBJECTS, ","), created = joined(ALL_OBJECTS & ~s.existing, ",");
    json_cstr(&l, "objects", existing.c_str());
    json_cstr(&l, "created", created.c_str());
    json_word(&l, "marker", marker_state_name(s.marker));
    json_uint(&l, "owner", s.block == BLOCK_SIMULATOR ? s.block_owner : 0);
    if (c.record) json_uint(&l, "epoch", c.epoch);
    json_bool(&l, "record", c.record);
    json_word(&l, "taken_request", c.record && c.voided ? "voided" : "none");
    json_word(&l, "pending_request", c.record && c.pending ? "taken" : "none");
    return json_end(&l);
}

}  // namespace kobsim
