// The commands of the exchange, one row each: what a request of that
// command sends besides its code, how many reply words its caller reads and
// the two waits of its caller. The library's exports are built from these
// rows (src/api), and the servers of this repository read requests by them:
// the block keeps what earlier exchanges left in it, so only the words and
// bytes that a command sends are its request (the simulator's traces, the
// replay's matching).
#ifndef KOB_PROTOCOL_COMMANDS_H
#define KOB_PROTOCOL_COMMANDS_H

#include <stddef.h>
#include <stdint.h>

#include "kob/block.h"

// What a request sends besides the command code at offset 0.
enum {
    KOB_SENDS_WORD4 = 1,     // the first request word, at 4
    KOB_SENDS_WORD8 = 2,     // the second request word, at 8
    KOB_SENDS_RAW = 4,       // raw bytes from 12, as many as the word at 4 says (none below 1)
    KOB_SENDS_CAPTION = 8    // the caption slot at 8 (the register request)
};

// How a caller holds raw bytes: one per byte, or one per 32-bit element
// (the low 8 bits sent, reply bytes zero-extended).
enum kob_raw_form : uint8_t { KOB_RAW_NONE = 0, KOB_RAW_BYTES, KOB_RAW_ELEMENTS };

struct kob_command {
    const char *name;          // the export; "Register" and "Unregister" for attach and detach
    int32_t code;              // a per-channel command: the code of channel 0
    uint8_t channels;          // 4: the NQ7 channel picks code + channel; 1 otherwise
    uint8_t sends;             // KOB_SENDS_* bits
    uint8_t replies;           // reply words read, from offset 8 on (in the order of their offsets)
    kob_raw_form raw;          // raw reply bytes from 512, as many as the word at 8 says
    uint16_t lock_ms, ack_ms;  // the caller's waits; 0: the default, KOB_WAIT_LOCK_MS and KOB_WAIT_ACK_MS
};

enum {
    KOB_SENDS_4_8 = KOB_SENDS_WORD4 | KOB_SENDS_WORD8,
    KOB_SENDS_SIZES_RAW = KOB_SENDS_WORD4 | KOB_SENDS_WORD8 | KOB_SENDS_RAW,
    KOB_SENDS_CLIENT = KOB_SENDS_WORD4,
    KOB_SENDS_CLIENT_CAPTION = KOB_SENDS_WORD4 | KOB_SENDS_CAPTION
};

// ORDER: rising codes (kob_command_of relies on nothing but the code ranges).
inline constexpr kob_command kob_commands[] = {
    // name                      code ch sends                     out raw               lock                  ack
    {"InitializeKOB",               2, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    KOB_WAIT_ACK_INIT_MS},
    {"IsInitialized",               3, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"GetCommPort",                 4, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"IsAnalog",                    5, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"GetNumberOfDevices",          6, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"GetDeviceInfo",               7, 1, KOB_SENDS_WORD4,          4, KOB_RAW_NONE,     0,                    0},
    {"SetDeviceAddress",            8, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"SetBaudRate",                 9, 1, KOB_SENDS_WORD4,          0, KOB_RAW_NONE,     0,                    KOB_WAIT_ACK_BAUD_MS},
    {"ResetKOB",                   10, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"GetBusyStatus",              11, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"CloseKOB",                   12, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"Mcommand",                   13, 1, KOB_SENDS_SIZES_RAW,      0, KOB_RAW_BYTES,    KOB_WAIT_LOCK_RAW_MS, KOB_WAIT_ACK_MCOMMAND_MS},
    {"McommandLong",               14, 1, KOB_SENDS_SIZES_RAW,      0, KOB_RAW_ELEMENTS, KOB_WAIT_LOCK_RAW_MS, 0},
    {"GetAllDeviceInfo",           16, 1, KOB_SENDS_WORD4,          8, KOB_RAW_NONE,     0,                    0},
    {"Q4SetStrobe",                20, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"Q4SetSleep",                 21, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"Q4SetWakeup",                22, 1, 0,                        0, KOB_RAW_NONE,     0,                    0},
    {"Q4SetOrigin",                23, 1, KOB_SENDS_WORD4,          0, KOB_RAW_NONE,     0,                    0},
    {"Q4GetMode",                  24, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"Q4SetMode",                  25, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"Q4GetResolution",            26, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"Q4SetResolution",            27, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"Q4GetPosition",              28, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"Q4SetPosition",              29, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"Q4StopClocks",               30, 1, KOB_SENDS_WORD4,          0, KOB_RAW_NONE,     0,                    0},
    {"Q4RestartClocks",            31, 1, KOB_SENDS_WORD4,          0, KOB_RAW_NONE,     0,                    0},
    {"P6GetInput",                 40, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"P6SetOutput",                41, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"P6SetMotors",                42, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"P6SetInitialOutput",         43, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"P6SetInitialMotors",         44, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"LX9GetPosition1",            51, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"LX9GetPosition2",            52, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"LX9SetOrigin",               53, 1, KOB_SENDS_WORD4,          0, KOB_RAW_NONE,     0,                    0},
    {"LX9GetMode",                 54, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"LX9SetMode",                 55, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"LX9GetResolution",           56, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"LX9SetResolution",           57, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"LX9SetPosition1",            58, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"LX9GetInput",                60, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"LX9SetOutput",               61, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"LX9SetPosition2",            62, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"NQ7GetMode",                 70, 1, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"NQ7SetMode",                 71, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"NQ7Reset",                   72, 4, KOB_SENDS_WORD4,          0, KOB_RAW_NONE,     0,                    0},
    {"NQ7GetResolution",           76, 4, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"NQ7SetResolution",           80, 4, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"NQ7GetPosition",             84, 4, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"NQ7SetPosition",             88, 4, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"NQ7SetCMR",                  92, 4, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"NQ7GetCMR",                  96, 4, KOB_SENDS_WORD4,          1, KOB_RAW_NONE,     0,                    0},
    {"NQ7GetAllPositions",        100, 1, KOB_SENDS_WORD4,          4, KOB_RAW_NONE,     0,                    0},
    {"NQ7SetModeVolatile",        101, 1, KOB_SENDS_4_8,            0, KOB_RAW_NONE,     0,                    0},
    {"NQ7GetAllPositionsOrdered", 102, 1, KOB_SENDS_WORD4,          4, KOB_RAW_NONE,     0,                    0},
    {"Register",      KOB_CMD_REGISTER, 1, KOB_SENDS_CLIENT_CAPTION, 0, KOB_RAW_NONE,    0,                    KOB_WAIT_ACK_LINK_MS},
    {"Unregister",  KOB_CMD_UNREGISTER, 1, KOB_SENDS_CLIENT,        0, KOB_RAW_NONE,     0,                    KOB_WAIT_ACK_LINK_MS},
};

inline constexpr size_t kob_command_count = sizeof kob_commands / sizeof kob_commands[0];

constexpr bool kob_same_name(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// The row of an exact name; NULL when there is none.
constexpr const kob_command *kob_command_named(const char *name)
{
    for (const kob_command &c : kob_commands)
        if (kob_same_name(c.name, name))
            return &c;
    return nullptr;
}

// The row a command code belongs to (a code of a channel block included);
// NULL for a code no call sends.
constexpr const kob_command *kob_command_of(int32_t code)
{
    for (const kob_command &c : kob_commands)
        if (code >= c.code && code - c.code < c.channels)
            return &c;
    return nullptr;
}

constexpr uint32_t kob_command_lock_ms(const kob_command &c)
{
    return c.lock_ms ? c.lock_ms : (uint32_t)KOB_WAIT_LOCK_MS;
}

constexpr uint32_t kob_command_ack_ms(const kob_command &c)
{
    return c.ack_ms ? c.ack_ms : (uint32_t)KOB_WAIT_ACK_MS;
}

// How many request words (at 4, then 8) the command sends: 0, 1 or 2.
constexpr int kob_command_words(const kob_command &c)
{
    return (c.sends & KOB_SENDS_WORD4 ? 1 : 0) + (c.sends & KOB_SENDS_WORD8 ? 1 : 0);
}

// The raw request bytes a request with this word at 4 sends: none below 1,
// at most the area's 120.
constexpr int32_t kob_raw_request_count(const kob_command &c, int32_t word4)
{
    if (!(c.sends & KOB_SENDS_RAW) || word4 < 1)
        return 0;
    return word4 < KOB_RAW_REQUEST_BYTES ? word4 : (int32_t)KOB_RAW_REQUEST_BYTES;
}

// The raw reply bytes its caller copies with this word at 8: none below 1,
// at most the area's 140.
constexpr int32_t kob_raw_reply_count(const kob_command &c, int32_t word8)
{
    if (c.raw == KOB_RAW_NONE || word8 < 1)
        return 0;
    return word8 < KOB_RAW_REPLY_BYTES ? word8 : (int32_t)KOB_RAW_REPLY_BYTES;
}

static_assert(kob_command_of(87) == kob_command_named("NQ7GetPosition"), "a channel block's codes find its row");
static_assert(kob_command_of(15) == nullptr && kob_command_of(59) == nullptr && kob_command_of(103) == nullptr,
              "codes no call sends");

#endif
