// Q4 device calls, command codes 20 to 31.
#include "api/api.h"

// ORDER: rows as the enum.
enum {
    SET_STROBE, SET_SLEEP, SET_WAKEUP, SET_ORIGIN, GET_MODE, SET_MODE,
    GET_RESOLUTION, SET_RESOLUTION, GET_POSITION, SET_POSITION,
    STOP_CLOCKS, RESTART_CLOCKS
};

static const api_row q4_rows[] = {
    // name                       code sends          out lock         ack                    ack failed
    {"Q4SetStrobe",                20, 0,             0, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4SetSleep",                 21, 0,             0, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4SetWakeup",                22, 0,             0, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4SetOrigin",                23, API_SENDS_4,   0, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4GetMode",                  24, API_SENDS_4,   1, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4SetMode",                  25, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4GetResolution",            26, API_SENDS_4,   1, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4SetResolution",            27, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4GetPosition",              28, API_SENDS_4,   1, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4SetPosition",              29, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4StopClocks",               30, API_SENDS_4,   0, API_LOCK_MS, API_ACK_MS,            0},
    {"Q4RestartClocks",            31, API_SENDS_4,   0, API_LOCK_MS, API_ACK_MS,            0},
};

KOB_EXPORT_DEF Q4SetStrobe(void) { return api_call(&q4_rows[SET_STROBE], 0, 0, NULL); }
KOB_EXPORT_DEF Q4SetSleep(void) { return api_call(&q4_rows[SET_SLEEP], 0, 0, NULL); }
KOB_EXPORT_DEF Q4SetWakeup(void) { return api_call(&q4_rows[SET_WAKEUP], 0, 0, NULL); }
KOB_EXPORT_DEF Q4SetOrigin(int32_t device) { return api_call(&q4_rows[SET_ORIGIN], device, 0, NULL); }
KOB_EXPORT_DEF Q4GetMode(int32_t device, int32_t *mode) { return api_get(&q4_rows[GET_MODE], device, mode); }
KOB_EXPORT_DEF Q4SetMode(int32_t device, int32_t mode) { return api_call(&q4_rows[SET_MODE], device, mode, NULL); }
KOB_EXPORT_DEF Q4GetResolution(int32_t device, int32_t *resolution) { return api_get(&q4_rows[GET_RESOLUTION], device, resolution); }
KOB_EXPORT_DEF Q4SetResolution(int32_t device, int32_t resolution) { return api_call(&q4_rows[SET_RESOLUTION], device, resolution, NULL); }
KOB_EXPORT_DEF Q4GetPosition(int32_t device, int32_t *position) { return api_get(&q4_rows[GET_POSITION], device, position); }
KOB_EXPORT_DEF Q4SetPosition(int32_t device, int32_t position) { return api_call(&q4_rows[SET_POSITION], device, position, NULL); }
KOB_EXPORT_DEF Q4StopClocks(int32_t device) { return api_call(&q4_rows[STOP_CLOCKS], device, 0, NULL); }
KOB_EXPORT_DEF Q4RestartClocks(int32_t device) { return api_call(&q4_rows[RESTART_CLOCKS], device, 0, NULL); }
