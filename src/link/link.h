// Server link: the process-wide handle slots and the attach and detach
// steps that fill and close them.
#ifndef KOB_LINK_H
#define KOB_LINK_H

#include "os/os.h"
#include "channel/channel.h"

// The channel every exchange is handed (started signal, block, lock,
// request and acknowledge signals, exchange record), and the two mapping
// handles behind its views. The attach step fills the started signal, the
// block's mapping and view, the lock and the two signals in that order,
// then the record; the detach step closes them all.
struct link_slots : channel {
    os_handle mapping;          // KOB32FileMap
    os_handle record_mapping;   // KOB32ExchangeRecord; empty when it cannot be had
};

extern link_slots link_state;

// The channel the exports hand to RunTransaction.
static inline const channel *link_channel(void)
{
    return &link_state;
}

// Load notification: makes sure a server runs, opens the objects, registers.
// Returns false when the load must fail.
bool link_attach(void *module);
// Unload notification: unregisters when the lock is obtained, closes all.
void link_detach(void *module);

#endif
