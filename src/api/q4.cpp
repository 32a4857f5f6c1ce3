// Q4 device calls, command codes 20 to 31.
#include "api/api.h"
#include "channel/block.h"

// ORDER: rows as the enum.
enum {
    SET_STROBE, SET_SLEEP, SET_WAKEUP, SET_ORIGIN, GET_MODE, SET_MODE,
    GET_RESOLUTION, SET_RESOLUTION, GET_POSITION, SET_POSITION,
    STOP_CLOCKS, RESTART_CLOCKS
};

static const api_row q4_rows[] = {
    // name             ord code sends out offsets ch lock  ack
    {"Q4SetStrobe",      16, 20, 0,   0, {0},    0, LOCK, ACK, 0},
    {"Q4SetSleep",       17, 21, 0,   0, {0},    0, LOCK, ACK, 0},
    {"Q4SetWakeup",      18, 22, 0,   0, {0},    0, LOCK, ACK, 0},
    {"Q4SetOrigin",      19, 23, W4,  0, {0},    0, LOCK, ACK, 0},
    {"Q4GetMode",        20, 24, W4,  1, {8},    0, LOCK, ACK, 0},
    {"Q4SetMode",        21, 25, W48, 0, {0},    0, LOCK, ACK, 0},
    {"Q4GetResolution",  22, 26, W4,  1, {8},    0, LOCK, ACK, 0},
    {"Q4SetResolution",  23, 27, W48, 0, {0},    0, LOCK, ACK, 0},
    {"Q4GetPosition",    24, 28, W4,  1, {8},    0, LOCK, ACK, 0},
    {"Q4SetPosition",    25, 29, W48, 0, {0},    0, LOCK, ACK, 0},
    {"Q4StopClocks",     54, 30, W4,  0, {0},    0, LOCK, ACK, 0},
    {"Q4RestartClocks",  55, 31, W4,  0, {0},    0, LOCK, ACK, 0},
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
