// The exports as table rows: each family file holds one row per export and
// one-line export bodies that hand their row and arguments to the channel.
// A row is the export's command from the command table the servers share
// (kob/commands.h), found by the export's name when the library is built.
#ifndef KOB_API_H
#define KOB_API_H

#include "kob/block.h"
#include "kob/commands.h"
#include "channel/transaction.h"
#include "KOBDrv32.h"

#include <stddef.h>
#include <stdint.h>

#define KOB_EXPORT_DEF extern "C" int32_t KOB_CALL

// The row of the export `name` at `index` of its family's enum. A name the
// command table lacks is a null pointer read in a constant expression: the
// build fails.
constexpr tx_row api_row(unsigned index, const char *name, int32_t ack_failed_status = 0)
{
    return tx_row{*kob_command_named(name), (uint8_t)index, ack_failed_status};
}

// True when the table has one row per entry of its family's enum (count
// entries), each at its entry's place.
template <size_t N> constexpr bool api_rows_match_enum(const tx_row (&rows)[N], unsigned count)
{
    if (N != count)
        return false;
    for (size_t i = 0; i < N; i++)
        if (rows[i].index != i)
            return false;
    return true;
}

#define API_CHECK_ROWS(rows, count) \
    static_assert(api_rows_match_enum(rows, count), #rows ": one row per entry of its enum, in the enum's order")

// Runs the row's transaction with word4 and word8 (written as the row's
// sends bits say); outs[i] receives the reply word at offset 8 + 4 * i.
int32_t api_call(const tx_row *row, int32_t word4, int32_t word8, int32_t *const *outs);
// A call the library refuses before anything is sent: the message
// "function <name> \nCommand aborted, <what>", its line in the call log,
// and `status`.
int32_t api_refuse(const tx_row *row, int32_t channel, int32_t word4, int32_t word8, int32_t status,
                   const char *what);
// A per-channel NQ7 call: refuses a channel outside 0 to 3 before anything
// is sent, then runs the row with code + channel.
int32_t api_channel_call(const tx_row *row, int32_t device, int32_t channel,
                         int32_t value, int32_t *const *outs);

static inline int32_t api_get(const tx_row *row, int32_t device, int32_t *out)
{
    int32_t *outs[1] = {out};
    return api_call(row, device, 0, outs);
}

#endif
