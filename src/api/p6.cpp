// P6 device calls, command codes 40 to 44.
#include "api/api.h"

// The rows, in the order of this enum (checked below).
enum { GET_INPUT, SET_OUTPUT, SET_MOTORS, SET_INITIAL_OUTPUT, SET_INITIAL_MOTORS, P6_ROWS };

// Every row leaves the third api_row argument out, so its ack_failed_status is 0.
static constexpr tx_row p6_rows[] = {
    api_row(GET_INPUT,          "P6GetInput"),
    api_row(SET_OUTPUT,         "P6SetOutput"),
    api_row(SET_MOTORS,         "P6SetMotors"),
    api_row(SET_INITIAL_OUTPUT, "P6SetInitialOutput"),
    api_row(SET_INITIAL_MOTORS, "P6SetInitialMotors"),
};
API_CHECK_ROWS(p6_rows, P6_ROWS);

// The one call of this family that hands back a reply word; the four setters pass NULL, which
// leaves all their reply pointers null.
KOB_EXPORT_DEF P6GetInput(int32_t device, int32_t *input) { return api_get(&p6_rows[GET_INPUT], device, input); }
KOB_EXPORT_DEF P6SetOutput(int32_t device, int32_t output) { return api_call(&p6_rows[SET_OUTPUT], device, output, NULL); }
KOB_EXPORT_DEF P6SetMotors(int32_t device, int32_t motors) { return api_call(&p6_rows[SET_MOTORS], device, motors, NULL); }
// Takes the same path and argument layout as P6SetOutput; only the row, and with it the command,
// tells the two apart.
KOB_EXPORT_DEF P6SetInitialOutput(int32_t device, int32_t initialOutput) { return api_call(&p6_rows[SET_INITIAL_OUTPUT], device, initialOutput, NULL); }
KOB_EXPORT_DEF P6SetInitialMotors(int32_t device, int32_t initialMotors) { return api_call(&p6_rows[SET_INITIAL_MOTORS], device, initialMotors, NULL); }
