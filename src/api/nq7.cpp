// NQ7 device calls, command codes 70 to 102. The per-channel calls own a
// block of four codes each; the channel picks the code and is never sent.
#include "api/api.h"

// The rows, in the order of this enum (checked below).
enum {
    // These enumerators are local to this source file, which is why other families can reuse the
    // names with other values: GET_MODE is 0 here but 3 for LX9 and 4 for Q4.
    GET_MODE, SET_MODE, RESET, GET_RESOLUTION, SET_RESOLUTION, GET_POSITION,
    SET_POSITION, SET_CMR, GET_CMR, GET_ALL_POSITIONS, SET_MODE_VOLATILE,
    GET_ALL_POSITIONS_ORDERED,
    NQ7_ROWS
};

// A row's index is not its command code: the code comes with the command found by name, so
// reordering rows together with the enum leaves what is sent unchanged.
static constexpr tx_row nq7_rows[] = {
    api_row(GET_MODE,                  "NQ7GetMode"),
    api_row(SET_MODE,                  "NQ7SetMode"),
    api_row(RESET,                     "NQ7Reset"),
    api_row(GET_RESOLUTION,            "NQ7GetResolution"),
    api_row(SET_RESOLUTION,            "NQ7SetResolution"),
    api_row(GET_POSITION,              "NQ7GetPosition"),
    api_row(SET_POSITION,              "NQ7SetPosition"),
    api_row(SET_CMR,                   "NQ7SetCMR"),
    api_row(GET_CMR,                   "NQ7GetCMR"),
    api_row(GET_ALL_POSITIONS,         "NQ7GetAllPositions"),
    api_row(SET_MODE_VOLATILE,         "NQ7SetModeVolatile"),
    api_row(GET_ALL_POSITIONS_ORDERED, "NQ7GetAllPositionsOrdered"),
};
API_CHECK_ROWS(nq7_rows, NQ7_ROWS);

// Both all-position calls share this body and differ only in the row. p1 to p4 receive the reply
// words at offsets 8, 12, 16 and 20, in that order, whichever row is used.
static int32_t nq7_get_all(int row, int32_t device, int32_t *p1, int32_t *p2,
                           int32_t *p3, int32_t *p4)
{
    // A local array is enough: its pointers are copied into the transaction's arguments before the
    // transaction runs.
    int32_t *outs[4] = {p1, p2, p3, p4};
    return api_call(&nq7_rows[row], device, 0, outs);
}

// For a refused channel the caller gets KOB_ERR_CHANNEL_RANGE and *out keeps its old value,
// because the refusal path is never handed the pointer.
static int32_t nq7_channel_get(int row, int32_t device, int32_t channel, int32_t *out)
{
    int32_t *outs[1] = {out};
    // The 0 fills the value argument, which a read has no use for.
    return api_channel_call(&nq7_rows[row], device, channel, 0, outs);
}

KOB_EXPORT_DEF NQ7GetMode(int32_t device, int32_t *mode) { return api_get(&nq7_rows[GET_MODE], device, mode); }
KOB_EXPORT_DEF NQ7SetMode(int32_t device, int32_t mode) { return api_call(&nq7_rows[SET_MODE], device, mode, NULL); }
// Takes the channel-checked path though it returns no data: calling api_call instead would skip
// the range check and run with channel 0 whatever the caller asked for.
KOB_EXPORT_DEF NQ7Reset(int32_t device, int32_t channel) { return api_channel_call(&nq7_rows[RESET], device, channel, 0, NULL); }
KOB_EXPORT_DEF NQ7GetResolution(int32_t device, int32_t channel, int32_t *resolution) { return nq7_channel_get(GET_RESOLUTION, device, channel, resolution); }
KOB_EXPORT_DEF NQ7SetResolution(int32_t device, int32_t channel, int32_t resolution) { return api_channel_call(&nq7_rows[SET_RESOLUTION], device, channel, resolution, NULL); }
KOB_EXPORT_DEF NQ7GetPosition(int32_t device, int32_t channel, int32_t *position) { return nq7_channel_get(GET_POSITION, device, channel, position); }
// For device 2, channel 3, position 500, word4 is 2, word8 is 500, and the 3 only moves the row's
// code up by three.
KOB_EXPORT_DEF NQ7SetPosition(int32_t device, int32_t channel, int32_t position) { return api_channel_call(&nq7_rows[SET_POSITION], device, channel, position, NULL); }
KOB_EXPORT_DEF NQ7SetCMR(int32_t device, int32_t channel, int32_t cmr) { return api_channel_call(&nq7_rows[SET_CMR], device, channel, cmr, NULL); }
KOB_EXPORT_DEF NQ7GetCMR(int32_t device, int32_t channel, int32_t *cmr) { return nq7_channel_get(GET_CMR, device, channel, cmr); }
KOB_EXPORT_DEF NQ7GetAllPositions(int32_t device, int32_t *position1, int32_t *position2, int32_t *position3, int32_t *position4) { return nq7_get_all(GET_ALL_POSITIONS, device, position1, position2, position3, position4); }
// Applies to the device as a whole, so it goes through api_call, which fixes the channel at 0 and
// checks none.
KOB_EXPORT_DEF NQ7SetModeVolatile(int32_t device, int32_t mode) { return api_call(&nq7_rows[SET_MODE_VOLATILE], device, mode, NULL); }
KOB_EXPORT_DEF NQ7GetAllPositionsOrdered(int32_t device, int32_t *position1, int32_t *position2, int32_t *position3, int32_t *position4) { return nq7_get_all(GET_ALL_POSITIONS_ORDERED, device, position1, position2, position3, position4); }
