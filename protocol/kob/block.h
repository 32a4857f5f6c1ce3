// Layout of the request block KOB32FileMap and the names and time-outs of
// the exchange. This is the wire format shared with the server: the library,
// the simulator and the test servers all use these constants by name.
#ifndef KOB_PROTOCOL_BLOCK_H
#define KOB_PROTOCOL_BLOCK_H

#include <stdint.h>
#include <string.h>

// Named objects.
#define KOB_NAME_STARTED     "KOB32Started"
#define KOB_NAME_BLOCK       "KOB32FileMap"
#define KOB_NAME_LOCK        "KOB32AccessMutex"
#define KOB_NAME_REQUEST     "KOB32Request"
#define KOB_NAME_ACKNOWLEDGE "KOB32Acknowledge"
#define KOB_SERVER_PROGRAM   "KOBSrv32.EXE"

// Offsets and sizes, in bytes from the start of the block.
enum {
    KOB_OFF_CODE            = 0,    // command code (request), result code (reply)
    KOB_OFF_WORD4           = 4,    // first request word
    KOB_OFF_WORD8           = 8,    // second request word
    KOB_OFF_REPLY_WORDS     = 8,    // first of the reply words
    KOB_REPLY_WORDS_MAX     = 8,    // reply words at 8, 12, ..., 36
    KOB_OFF_CAPTION         = 8,    // register request only
    KOB_CAPTION_SIZE        = 128,  // NUL included
    KOB_OFF_RAW_REQUEST     = 12,
    KOB_RAW_REQUEST_BYTES     = 120,  // bytes 12 to 131
    KOB_OFF_REPLY_TEXT      = 512,
    KOB_REPLY_TEXT_SIZE     = 512,
    KOB_OFF_REPLY_TEXT_LAST = 1023,
    KOB_OFF_RAW_REPLY       = 512,
    KOB_RAW_REPLY_BYTES       = 140,  // bytes 512 to 651
    KOB_BLOCK_MIN_SIZE      = 1024
};

// Command codes that only attach and detach send.
enum {
    KOB_CMD_REGISTER   = 50000,
    KOB_CMD_UNREGISTER = 50001
};

// Time-outs in milliseconds.
enum {
    KOB_WAIT_SERVER_START_MS = 5000,
    KOB_WAIT_LOCK_MS         = 1000,
    KOB_WAIT_LOCK_RAW_MS     = 5000,
    KOB_WAIT_ACK_MS          = 1000,
    KOB_WAIT_ACK_BAUD_MS     = 5000,
    KOB_WAIT_ACK_LINK_MS     = 5000,   // register and unregister requests
    KOB_WAIT_ACK_MCOMMAND_MS = 10000,
    KOB_WAIT_ACK_INIT_MS     = 25000
};

// Words are whole little-endian 32-bit values; memcpy keeps the access
// free of alignment and aliasing assumptions.
static inline int32_t kob_block_word(const void *block, unsigned offset)
{
    int32_t v;
    memcpy(&v, (const char *)block + offset, sizeof v);
    return v;
}

static inline void kob_block_set_word(void *block, unsigned offset, int32_t v)
{
    memcpy((char *)block + offset, &v, sizeof v);
}

#endif
