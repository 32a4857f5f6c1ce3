// From a table row and the caller's arguments to one transaction.
#include "api/api.h"
#include "link/link.h"
#include "channel/error_text.h"

int32_t api_call(const api_row *row, int32_t word4, int32_t word8, int32_t *const *outs)
{
    tx_call c = {};
    c.code = row->code;
    c.sends = row->sends;
    c.word4 = word4;
    c.word8 = word8;
    c.lock_ms = row->lock_ms;
    c.ack_ms = row->ack_ms;
    c.replies = row->replies;
    for (unsigned i = 0; i < row->replies; i++)
        c.reply_to[i] = outs[i];
    c.ack_failed_status = row->ack_failed_status;
    return RunTransaction(link_channel(), &c);
}

int32_t api_channel_call(const api_row *row, int32_t device, int32_t channel,
                         int32_t value, int32_t *const *outs)
{
    // Checked as unsigned, so negative channels are refused as well.
    if ((uint32_t)channel >= KOB_NQ7_CHANNELS) {
        error_text_set_aborted(row->name, "channel out of range");
        return KOB_ERR_CHANNEL_RANGE;
    }
    api_row r = *row;
    r.code = row->code + channel;
    return api_call(&r, device, value, outs);
}
