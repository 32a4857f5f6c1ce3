// P6 device calls, command codes 40 to 44.
#include "api/api.h"
#include "channel/block.h"

// ORDER: rows as the enum.
enum { GET_INPUT, SET_OUTPUT, SET_MOTORS, SET_INITIAL_OUTPUT, SET_INITIAL_MOTORS };

static const api_row p6_rows[] = {
    // name                ord code sends out offsets ch lock  ack
    {"P6GetInput",          26, 40, W4,  1, {8},    0, LOCK, ACK, 0},
    {"P6SetOutput",         27, 41, W48, 0, {0},    0, LOCK, ACK, 0},
    {"P6SetMotors",         28, 42, W48, 0, {0},    0, LOCK, ACK, 0},
    {"P6SetInitialOutput",  29, 43, W48, 0, {0},    0, LOCK, ACK, 0},
    {"P6SetInitialMotors",  30, 44, W48, 0, {0},    0, LOCK, ACK, 0},
};

KOB_EXPORT_DEF P6GetInput(int32_t device, int32_t *input) { return api_get(&p6_rows[GET_INPUT], device, input); }
KOB_EXPORT_DEF P6SetOutput(int32_t device, int32_t output) { return api_call(&p6_rows[SET_OUTPUT], device, output, NULL); }
KOB_EXPORT_DEF P6SetMotors(int32_t device, int32_t motors) { return api_call(&p6_rows[SET_MOTORS], device, motors, NULL); }
KOB_EXPORT_DEF P6SetInitialOutput(int32_t device, int32_t initialOutput) { return api_call(&p6_rows[SET_INITIAL_OUTPUT], device, initialOutput, NULL); }
KOB_EXPORT_DEF P6SetInitialMotors(int32_t device, int32_t initialMotors) { return api_call(&p6_rows[SET_INITIAL_MOTORS], device, initialMotors, NULL); }
