// The channel: what one exchange works on. The link fills it at attach and
// empties it at detach; the exchange and RunTransaction are handed it.
#ifndef KOB_CHANNEL_CHANNEL_H
#define KOB_CHANNEL_CHANNEL_H

#include "os/os.h"
#include "kob/exchange_record.h"

struct channel {
    os_handle started;       // KOB32Started: every server sets it once when it starts
    unsigned char *block;    // the mapped request block KOB32FileMap
    os_handle lock;          // KOB32AccessMutex
    os_handle request;       // KOB32Request
    os_handle acknowledge;   // KOB32Acknowledge
    shared_record *record;   // KOB32ExchangeRecord; NULL when it could not be had
};

#endif
