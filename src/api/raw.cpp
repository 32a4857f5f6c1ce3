// Raw command pass-through: both sizes are checked before the lock, then one
// transaction with a 5000 ms lock wait copies bytes each way.
#include "api/api.h"
#include "link/link.h"
#include "channel/error_text.h"

static int32_t raw_call(const char *name, int32_t code, raw_form form, uint32_t ack_ms,
                        const void *command, int32_t sizeout, void *reply, int32_t sizein)
{
    if (sizeout > KOB_RAW_REQUEST_BYTES) {
        error_text_set_aborted(name, "sizeout too large");
        return KOB_ERR_SIZEOUT_TOO_LARGE;
    }
    if (sizein > KOB_RAW_REPLY_BYTES) {
        error_text_set_aborted(name, "sizein too large");
        return KOB_ERR_SIZEIN_TOO_LARGE;
    }
    tx_call c = {};
    c.code = code;
    c.sends = TX_SEND_WORD4 | TX_SEND_WORD8;
    c.word4 = sizeout;
    c.word8 = sizein;
    c.lock_ms = KOB_WAIT_LOCK_RAW_MS;
    c.ack_ms = ack_ms;
    // A negative size is sent as given but copies nothing in its direction.
    c.raw = form;
    c.raw_out = command;
    c.raw_out_count = sizeout;
    c.raw_in = reply;
    c.raw_in_count = sizein;
    return RunTransaction(link_channel(), &c);
}

KOB_EXPORT_DEF Mcommand(const unsigned char *command, int32_t sizeout,
                        unsigned char *reply, int32_t sizein)
{
    return raw_call("Mcommand", 13, RAW_BYTES, KOB_WAIT_ACK_MCOMMAND_MS,
                    command, sizeout, reply, sizein);
}

KOB_EXPORT_DEF McommandLong(const int32_t *command, int32_t sizeout,
                            int32_t *reply, int32_t sizein)
{
    return raw_call("McommandLong", 14, RAW_ELEMENTS, KOB_WAIT_ACK_MS,
                    command, sizeout, reply, sizein);
}
