// Raw command pass-through: both sizes are checked before the lock, then one
// transaction with a 5000 ms lock wait copies bytes each way.
#include "api/api.h"
#include "link/link.h"

// The rows, in the order of this enum (checked below).
enum { MCOMMAND, MCOMMAND_LONG, RAW_ROWS };

static constexpr tx_row raw_rows[] = {
    api_row(MCOMMAND,      "Mcommand"),
    api_row(MCOMMAND_LONG, "McommandLong"),
};
API_CHECK_ROWS(raw_rows, RAW_ROWS);

static int32_t raw_call(const tx_row *row, const void *command, int32_t sizeout, void *reply, int32_t sizein)
{
    if (sizeout > KOB_RAW_REQUEST_BYTES)
        return api_refuse(row, 0, sizeout, sizein, KOB_ERR_SIZEOUT_TOO_LARGE, "sizeout too large");
    if (sizein > KOB_RAW_REPLY_BYTES)
        return api_refuse(row, 0, sizeout, sizein, KOB_ERR_SIZEIN_TOO_LARGE, "sizein too large");
    // A negative size is sent as given but copies nothing in its direction.
    tx_args a = {};
    a.word4 = sizeout;
    a.word8 = sizein;
    a.raw_out = command;
    a.raw_in = reply;
    return RunTransaction(link_channel(), row, &a);
}

KOB_EXPORT_DEF Mcommand(const unsigned char *command, int32_t sizeout,
                        unsigned char *reply, int32_t sizein)
{
    return raw_call(&raw_rows[MCOMMAND], command, sizeout, reply, sizein);
}

KOB_EXPORT_DEF McommandLong(const int32_t *command, int32_t sizeout,
                            int32_t *reply, int32_t sizein)
{
    return raw_call(&raw_rows[MCOMMAND_LONG], command, sizeout, reply, sizein);
}
