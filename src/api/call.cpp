// From a table row and the caller's arguments to one transaction.
#include "api/api.h"
#include "link/link.h"
#include "channel/error_text.h"
#include "log/call_log.h"

// The call's arguments as the transaction and the call log take them.
static tx_args args_of(int32_t channel, int32_t word4, int32_t word8)
{
    tx_args a = {};
    a.channel = channel;
    a.word4 = word4;
    a.word8 = word8;
    return a;
}

static int32_t run(const tx_row *row, int32_t channel, int32_t word4, int32_t word8, int32_t *const *outs)
{
    tx_args a = args_of(channel, word4, word8);
    for (unsigned i = 0; outs && i < row->command.replies; i++)
        a.reply_to[i] = outs[i];
    return RunTransaction(link_channel(), row, &a);
}

int32_t api_refuse(const tx_row *row, int32_t channel, int32_t word4, int32_t word8, int32_t status,
                   const char *what)
{
    error_text_set_aborted(row->command.name, what);
    if (call_log_on()) {
        tx_args a = args_of(channel, word4, word8);
        call_log_refused(row, &a, status, what);
    }
    return status;
}

int32_t api_call(const tx_row *row, int32_t word4, int32_t word8, int32_t *const *outs)
{
    return run(row, 0, word4, word8, outs);
}

int32_t api_channel_call(const tx_row *row, int32_t device, int32_t channel,
                         int32_t value, int32_t *const *outs)
{
    // Checked as unsigned, so negative channels are refused as well.
    if ((uint32_t)channel >= row->command.channels)
        return api_refuse(row, channel, device, value, KOB_ERR_CHANNEL_RANGE, "channel out of range");
    return run(row, channel, device, value, outs);
}
