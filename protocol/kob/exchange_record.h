// The record of owed replies that every client of this library shares
// (KOB32ExchangeState): part of the exchange between programs, so the
// library, the servers of this repository and the tools see one layout.
#ifndef KOB_PROTOCOL_EXCHANGE_RECORD_H
#define KOB_PROTOCOL_EXCHANGE_RECORD_H

#include <stdint.h>

#define KOB_NAME_EXCHANGE    "KOB32ExchangeState"

// The shared record, read and written only by the holder of the access
// lock. int32 fields only, so 32- and 64-bit clients share one layout.
// ORDER: this is the layout every client maps; append, never reorder.
struct exchange_state {
    int32_t owed;        // 1: a request was signalled and its acknowledgement not taken
    int32_t stamped;     // 1: since_ms holds the clock value the window runs from
    int32_t since_ms;    // os_ticks() value (wraps; compared by difference)
    int32_t window_ms;   // how long from since_ms the reply stays owed
};

enum { KOB_EXCHANGE_STATE_SIZE = 64 };   // bytes mapped; room to append

#endif
