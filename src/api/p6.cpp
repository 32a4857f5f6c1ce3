// P6 device calls, command codes 40 to 44.
#include "api/api.h"

// ORDER: rows as the enum.
enum { GET_INPUT, SET_OUTPUT, SET_MOTORS, SET_INITIAL_OUTPUT, SET_INITIAL_MOTORS };

static const api_row p6_rows[] = {
    // name                       code sends          out lock         ack                    ack failed
    {"P6GetInput",                 40, API_SENDS_4,   1, API_LOCK_MS, API_ACK_MS,            0},
    {"P6SetOutput",                41, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"P6SetMotors",                42, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"P6SetInitialOutput",         43, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
    {"P6SetInitialMotors",         44, API_SENDS_4_8, 0, API_LOCK_MS, API_ACK_MS,            0},
};

KOB_EXPORT_DEF P6GetInput(int32_t device, int32_t *input) { return api_get(&p6_rows[GET_INPUT], device, input); }
KOB_EXPORT_DEF P6SetOutput(int32_t device, int32_t output) { return api_call(&p6_rows[SET_OUTPUT], device, output, NULL); }
KOB_EXPORT_DEF P6SetMotors(int32_t device, int32_t motors) { return api_call(&p6_rows[SET_MOTORS], device, motors, NULL); }
KOB_EXPORT_DEF P6SetInitialOutput(int32_t device, int32_t initialOutput) { return api_call(&p6_rows[SET_INITIAL_OUTPUT], device, initialOutput, NULL); }
KOB_EXPORT_DEF P6SetInitialMotors(int32_t device, int32_t initialMotors) { return api_call(&p6_rows[SET_INITIAL_MOTORS], device, initialMotors, NULL); }
