// LX9 device calls, command codes 51 to 58 and 60 to 62 (59 is never sent).
#include "api/api.h"

// ORDER: rows as the enum.
enum {
    GET_POSITION1, GET_POSITION2, SET_ORIGIN, GET_MODE, SET_MODE, GET_RESOLUTION,
    SET_RESOLUTION, SET_POSITION1, GET_INPUT, SET_OUTPUT, SET_POSITION2
};

static const api_row lx9_rows[] = {
    // name                       code sends          out lock         ack                    ack failed
    {"LX9GetPosition1",            51, API_SENDS_4,   1, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9GetPosition2",            52, API_SENDS_4,   1, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9SetOrigin",               53, API_SENDS_4,   0, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9GetMode",                 54, API_SENDS_4,   1, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9SetMode",                 55, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9GetResolution",           56, API_SENDS_4,   1, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9SetResolution",           57, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9SetPosition1",            58, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9GetInput",                60, API_SENDS_4,   1, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9SetOutput",               61, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"LX9SetPosition2",            62, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
};

KOB_EXPORT_DEF LX9GetPosition1(int32_t device, int32_t *position) { return api_get(&lx9_rows[GET_POSITION1], device, position); }
KOB_EXPORT_DEF LX9GetPosition2(int32_t device, int32_t *position) { return api_get(&lx9_rows[GET_POSITION2], device, position); }
KOB_EXPORT_DEF LX9SetOrigin(int32_t device) { return api_call(&lx9_rows[SET_ORIGIN], device, 0, NULL); }
KOB_EXPORT_DEF LX9GetMode(int32_t device, int32_t *mode) { return api_get(&lx9_rows[GET_MODE], device, mode); }
KOB_EXPORT_DEF LX9SetMode(int32_t device, int32_t mode) { return api_call(&lx9_rows[SET_MODE], device, mode, NULL); }
KOB_EXPORT_DEF LX9GetResolution(int32_t device, int32_t *resolution) { return api_get(&lx9_rows[GET_RESOLUTION], device, resolution); }
KOB_EXPORT_DEF LX9SetResolution(int32_t device, int32_t resolution) { return api_call(&lx9_rows[SET_RESOLUTION], device, resolution, NULL); }
KOB_EXPORT_DEF LX9SetPosition1(int32_t device, int32_t position) { return api_call(&lx9_rows[SET_POSITION1], device, position, NULL); }
KOB_EXPORT_DEF LX9GetInput(int32_t device, int32_t *input) { return api_get(&lx9_rows[GET_INPUT], device, input); }
KOB_EXPORT_DEF LX9SetOutput(int32_t device, int32_t output) { return api_call(&lx9_rows[SET_OUTPUT], device, output, NULL); }
KOB_EXPORT_DEF LX9SetPosition2(int32_t device, int32_t position) { return api_call(&lx9_rows[SET_POSITION2], device, position, NULL); }
