// LX9 device calls, command codes 51 to 58 and 60 to 62 (59 is never sent).
#include "api/api.h"

// The rows, in the order of this enum (checked below).
enum {
    // Unassigned enumerators count up from 0, so each serves both as the array index and as the
    // number stored in its row: GET_MODE is 3, and lx9_rows[3] must be its row. LX9_ROWS has to
    // stay last, where it equals the row count, 11.
    GET_POSITION1, GET_POSITION2, SET_ORIGIN, GET_MODE, SET_MODE, GET_RESOLUTION,
    SET_RESOLUTION, SET_POSITION1, GET_INPUT, SET_OUTPUT, SET_POSITION2,
    LX9_ROWS
};

static constexpr tx_row lx9_rows[] = {
    api_row(GET_POSITION1,  "LX9GetPosition1"),
    api_row(GET_POSITION2,  "LX9GetPosition2"),
    api_row(SET_ORIGIN,     "LX9SetOrigin"),
    api_row(GET_MODE,       "LX9GetMode"),
    api_row(SET_MODE,       "LX9SetMode"),
    api_row(GET_RESOLUTION, "LX9GetResolution"),
    api_row(SET_RESOLUTION, "LX9SetResolution"),
    api_row(SET_POSITION1,  "LX9SetPosition1"),
    api_row(GET_INPUT,      "LX9GetInput"),
    api_row(SET_OUTPUT,     "LX9SetOutput"),
    api_row(SET_POSITION2,  "LX9SetPosition2"),
};
// Compares places only, 0 to 10 here. A row whose name belongs to another export still passes, so
// the string beside each enumerator must be kept right by hand.
API_CHECK_ROWS(lx9_rows, LX9_ROWS);

// api_get passes a one-element pointer array, and the transaction setup reads as many pointers as
// the row's reply count, so this form suits only rows with at most one reply word.
KOB_EXPORT_DEF LX9GetPosition1(int32_t device, int32_t *position) { return api_get(&lx9_rows[GET_POSITION1], device, position); }
KOB_EXPORT_DEF LX9GetPosition2(int32_t device, int32_t *position) { return api_get(&lx9_rows[GET_POSITION2], device, position); }
KOB_EXPORT_DEF LX9SetOrigin(int32_t device) { return api_call(&lx9_rows[SET_ORIGIN], device, 0, NULL); }
KOB_EXPORT_DEF LX9GetMode(int32_t device, int32_t *mode) { return api_get(&lx9_rows[GET_MODE], device, mode); }
KOB_EXPORT_DEF LX9SetMode(int32_t device, int32_t mode) { return api_call(&lx9_rows[SET_MODE], device, mode, NULL); }
KOB_EXPORT_DEF LX9GetResolution(int32_t device, int32_t *resolution) { return api_get(&lx9_rows[GET_RESOLUTION], device, resolution); }
KOB_EXPORT_DEF LX9SetResolution(int32_t device, int32_t resolution) { return api_call(&lx9_rows[SET_RESOLUTION], device, resolution, NULL); }
// The device travels as word4 and the value as word8, unchanged and with no range check in this
// layer.
KOB_EXPORT_DEF LX9SetPosition1(int32_t device, int32_t position) { return api_call(&lx9_rows[SET_POSITION1], device, position, NULL); }
KOB_EXPORT_DEF LX9GetInput(int32_t device, int32_t *input) { return api_get(&lx9_rows[GET_INPUT], device, input); }
KOB_EXPORT_DEF LX9SetOutput(int32_t device, int32_t output) { return api_call(&lx9_rows[SET_OUTPUT], device, output, NULL); }
KOB_EXPORT_DEF LX9SetPosition2(int32_t device, int32_t position) { return api_call(&lx9_rows[SET_POSITION2], device, position, NULL); }
