// Server link: the process-wide handle slots and the attach and detach
// steps that fill and close them.
#ifndef KOB_LINK_H
#define KOB_LINK_H

#include "os/os.h"

// ORDER: the slots are filled in the order of the fields.
struct link_slots {
    os_handle started;      // KOB32Started
    os_handle mapping;      // KOB32FileMap
    unsigned char *block;   // the mapped request block
    os_handle lock;         // KOB32AccessMutex
    os_handle request;      // KOB32Request
    os_handle acknowledge;  // KOB32Acknowledge
    // The library's own record of owed replies (channel/exchange.h); both
    // stay empty when it cannot be had, and the exchange falls back to
    // clearing the acknowledge signal before each request.
    os_handle exchange_mapping;  // KOB32ExchangeState
    void *exchange;              // its mapped view
};

extern link_slots link_state;

// Load notification: makes sure a server runs, opens the objects, registers.
// Returns false when the load must fail.
bool link_attach(void *module);
// Unload notification: unregisters when the lock is obtained, closes all.
void link_detach(void *module);

#endif
