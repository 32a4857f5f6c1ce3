// Q4 device calls, command codes 20 to 31.
#include "api/api.h"

// The rows, in the order of this enum (checked below).
enum {
    // The order here fixes the row order, so a new entry needs its row at the same place in
    // q4_rows, before Q4_ROWS; a row missing or out of place stops the build.
    SET_STROBE, SET_SLEEP, SET_WAKEUP, SET_ORIGIN, GET_MODE, SET_MODE,
    GET_RESOLUTION, SET_RESOLUTION, GET_POSITION, SET_POSITION,
    STOP_CLOCKS, RESTART_CLOCKS,
    Q4_ROWS
};

static constexpr tx_row q4_rows[] = {
    api_row(SET_STROBE,     "Q4SetStrobe"),
    api_row(SET_SLEEP,      "Q4SetSleep"),
    api_row(SET_WAKEUP,     "Q4SetWakeup"),
    api_row(SET_ORIGIN,     "Q4SetOrigin"),
    api_row(GET_MODE,       "Q4GetMode"),
    api_row(SET_MODE,       "Q4SetMode"),
    api_row(GET_RESOLUTION, "Q4GetResolution"),
    api_row(SET_RESOLUTION, "Q4SetResolution"),
    api_row(GET_POSITION,   "Q4GetPosition"),
    api_row(SET_POSITION,   "Q4SetPosition"),
    api_row(STOP_CLOCKS,    "Q4StopClocks"),
    api_row(RESTART_CLOCKS, "Q4RestartClocks"),
};
API_CHECK_ROWS(q4_rows, Q4_ROWS);

// This call and the next two name no device: word4 and word8 are both 0, and the caller has no way
// to limit them to one unit.
KOB_EXPORT_DEF Q4SetStrobe(void) { return api_call(&q4_rows[SET_STROBE], 0, 0, NULL); }
KOB_EXPORT_DEF Q4SetSleep(void) { return api_call(&q4_rows[SET_SLEEP], 0, 0, NULL); }
KOB_EXPORT_DEF Q4SetWakeup(void) { return api_call(&q4_rows[SET_WAKEUP], 0, 0, NULL); }
KOB_EXPORT_DEF Q4SetOrigin(int32_t device) { return api_call(&q4_rows[SET_ORIGIN], device, 0, NULL); }
// The reply word goes to *mode, while the return value is the transaction's status, so callers
// must look at both.
KOB_EXPORT_DEF Q4GetMode(int32_t device, int32_t *mode) { return api_get(&q4_rows[GET_MODE], device, mode); }
KOB_EXPORT_DEF Q4SetMode(int32_t device, int32_t mode) { return api_call(&q4_rows[SET_MODE], device, mode, NULL); }
KOB_EXPORT_DEF Q4GetResolution(int32_t device, int32_t *resolution) { return api_get(&q4_rows[GET_RESOLUTION], device, resolution); }
KOB_EXPORT_DEF Q4SetResolution(int32_t device, int32_t resolution) { return api_call(&q4_rows[SET_RESOLUTION], device, resolution, NULL); }
KOB_EXPORT_DEF Q4GetPosition(int32_t device, int32_t *position) { return api_get(&q4_rows[GET_POSITION], device, position); }
KOB_EXPORT_DEF Q4SetPosition(int32_t device, int32_t position) { return api_call(&q4_rows[SET_POSITION], device, position, NULL); }
// Only the device is given, as word4; word8 stays 0. Stopping and restarting are separate
// commands, and nothing here remembers which was sent last or pairs them up.
KOB_EXPORT_DEF Q4StopClocks(int32_t device) { return api_call(&q4_rows[STOP_CLOCKS], device, 0, NULL); }
KOB_EXPORT_DEF Q4RestartClocks(int32_t device) { return api_call(&q4_rows[RESTART_CLOCKS], device, 0, NULL); }
