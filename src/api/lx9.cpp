// LX9 device calls, command codes 51 to 58 and 60 to 62 (59 is never sent).
#include "api/api.h"
#include "channel/block.h"

// ORDER: rows as the enum.
enum {
    GET_POSITION1, GET_POSITION2, SET_ORIGIN, GET_MODE, SET_MODE, GET_RESOLUTION,
    SET_RESOLUTION, SET_POSITION1, GET_INPUT, SET_OUTPUT, SET_POSITION2
};

static const api_row lx9_rows[] = {
    // name              ord code sends out offsets ch lock  ack
    {"LX9GetPosition1",   31, 51, W4,  1, {8},    0, LOCK, ACK, 0},
    {"LX9GetPosition2",   32, 52, W4,  1, {8},    0, LOCK, ACK, 0},
    {"LX9SetOrigin",      33, 53, W4,  0, {0},    0, LOCK, ACK, 0},
    {"LX9GetMode",        34, 54, W4,  1, {8},    0, LOCK, ACK, 0},
    {"LX9SetMode",        35, 55, W48, 0, {0},    0, LOCK, ACK, 0},
    {"LX9GetResolution",  36, 56, W4,  1, {8},    0, LOCK, ACK, 0},
    {"LX9SetResolution",  37, 57, W48, 0, {0},    0, LOCK, ACK, 0},
    {"LX9SetPosition1",   38, 58, W48, 0, {0},    0, LOCK, ACK, 0},
    {"LX9GetInput",       39, 60, W4,  1, {8},    0, LOCK, ACK, 0},
    {"LX9SetOutput",      40, 61, W48, 0, {0},    0, LOCK, ACK, 0},
    {"LX9SetPosition2",   41, 62, W48, 0, {0},    0, LOCK, ACK, 0},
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
