// The 54 request-sending exports as test rows: the contract of each call
// (command code, which arguments reach offsets 4 and 8, where each
// out-parameter's word comes from, its two waits) next to a way to invoke
// it. The unit tests and the fuzz target walk the same rows.
#ifndef KOB_TESTS_EXPORT_TABLE_H
#define KOB_TESTS_EXPORT_TABLE_H

#include "KOBDrv32.h"

#include <stdint.h>

// Arguments of one call. a and b are the first and second value arguments
// in the order of the signature: device and value, value1 and value2,
// baudRate, sizeout and sizein.
struct export_args {
    int32_t a = 0, b = 0, channel = 0;
    int32_t *out[8] = {};
    const void *command = nullptr;   // raw calls: bytes or elements
    void *reply = nullptr;
};

enum export_kind { EXPORT_PLAIN, EXPORT_PER_CHANNEL, EXPORT_RAW_BYTES, EXPORT_RAW_ELEMENTS };

struct export_row {
    const char *name;
    int32_t code;              // per-channel calls: the code for channel 0
    export_kind kind;
    bool sends_a, sends_b;     // a is written at offset 4, b at offset 8
    uint32_t lock_ms, ack_ms;
    int outs;                  // out-parameters, in argument order
    uint8_t out_offset[8];     // block offset of each out-parameter's word
    int32_t (*invoke)(const export_args &);
};

#define KOB_ROW_PLAIN(name, code, sa, sb, outs, offsets, call) \
    {#name, code, EXPORT_PLAIN, sa, sb, 1000, 1000, outs, offsets, [](const export_args &x) -> int32_t { (void)x; return call; }}
#define KOB_ROW_CHANNEL(name, code, sb, outs, call) \
    {#name, code, EXPORT_PER_CHANNEL, true, sb, 1000, 1000, outs, {8}, [](const export_args &x) -> int32_t { return call; }}

#define KOB_OFFS_NONE {0}
#define KOB_OFFS_ONE {8}
#define KOB_OFFS_FOUR {8, 12, 16, 20}
#define KOB_OFFS_ALL_INFO {8, 12, 16, 20, 28, 32, 36, 24}

inline const export_row export_rows[] = {
    {"InitializeKOB", 2, EXPORT_PLAIN, true, true, 1000, 25000, 0, {0},
     [](const export_args &x) { return InitializeKOB(x.a, x.b); }},
    KOB_ROW_PLAIN(IsInitialized, 3, false, false, 0, KOB_OFFS_NONE, IsInitialized()),
    KOB_ROW_PLAIN(GetCommPort, 4, false, false, 0, KOB_OFFS_NONE, GetCommPort()),
    KOB_ROW_PLAIN(IsAnalog, 5, false, false, 0, KOB_OFFS_NONE, IsAnalog()),
    KOB_ROW_PLAIN(GetNumberOfDevices, 6, false, false, 0, KOB_OFFS_NONE, GetNumberOfDevices()),
    KOB_ROW_PLAIN(GetDeviceInfo, 7, true, false, 4, KOB_OFFS_FOUR,
                  GetDeviceInfo(x.a, x.out[0], x.out[1], x.out[2], x.out[3])),
    KOB_ROW_PLAIN(SetDeviceAddress, 8, true, true, 0, KOB_OFFS_NONE, SetDeviceAddress(x.a, x.b)),
    {"SetBaudRate", 9, EXPORT_PLAIN, true, false, 1000, 5000, 0, {0},
     [](const export_args &x) { return SetBaudRate(x.a); }},
    KOB_ROW_PLAIN(ResetKOB, 10, false, false, 0, KOB_OFFS_NONE, ResetKOB()),
    KOB_ROW_PLAIN(GetBusyStatus, 11, false, false, 0, KOB_OFFS_NONE, GetBusyStatus()),
    KOB_ROW_PLAIN(CloseKOB, 12, false, false, 0, KOB_OFFS_NONE, CloseKOB()),
    {"Mcommand", 13, EXPORT_RAW_BYTES, true, true, 5000, 10000, 0, {0},
     [](const export_args &x) {
         return Mcommand((const unsigned char *)x.command, x.a, (unsigned char *)x.reply, x.b);
     }},
    {"McommandLong", 14, EXPORT_RAW_ELEMENTS, true, true, 5000, 1000, 0, {0},
     [](const export_args &x) {
         return McommandLong((const int32_t *)x.command, x.a, (int32_t *)x.reply, x.b);
     }},
    // info5..info8 take the words at 28, 32, 36 and 24.
    KOB_ROW_PLAIN(GetAllDeviceInfo, 16, true, false, 8, KOB_OFFS_ALL_INFO,
                  GetAllDeviceInfo(x.a, x.out[0], x.out[1], x.out[2], x.out[3], x.out[4],
                                   x.out[5], x.out[6], x.out[7])),

    KOB_ROW_PLAIN(Q4SetStrobe, 20, false, false, 0, KOB_OFFS_NONE, Q4SetStrobe()),
    KOB_ROW_PLAIN(Q4SetSleep, 21, false, false, 0, KOB_OFFS_NONE, Q4SetSleep()),
    KOB_ROW_PLAIN(Q4SetWakeup, 22, false, false, 0, KOB_OFFS_NONE, Q4SetWakeup()),
    KOB_ROW_PLAIN(Q4SetOrigin, 23, true, false, 0, KOB_OFFS_NONE, Q4SetOrigin(x.a)),
    KOB_ROW_PLAIN(Q4GetMode, 24, true, false, 1, KOB_OFFS_ONE, Q4GetMode(x.a, x.out[0])),
    KOB_ROW_PLAIN(Q4SetMode, 25, true, true, 0, KOB_OFFS_NONE, Q4SetMode(x.a, x.b)),
    KOB_ROW_PLAIN(Q4GetResolution, 26, true, false, 1, KOB_OFFS_ONE, Q4GetResolution(x.a, x.out[0])),
    KOB_ROW_PLAIN(Q4SetResolution, 27, true, true, 0, KOB_OFFS_NONE, Q4SetResolution(x.a, x.b)),
    KOB_ROW_PLAIN(Q4GetPosition, 28, true, false, 1, KOB_OFFS_ONE, Q4GetPosition(x.a, x.out[0])),
    KOB_ROW_PLAIN(Q4SetPosition, 29, true, true, 0, KOB_OFFS_NONE, Q4SetPosition(x.a, x.b)),
    KOB_ROW_PLAIN(Q4StopClocks, 30, true, false, 0, KOB_OFFS_NONE, Q4StopClocks(x.a)),
    KOB_ROW_PLAIN(Q4RestartClocks, 31, true, false, 0, KOB_OFFS_NONE, Q4RestartClocks(x.a)),

    KOB_ROW_PLAIN(P6GetInput, 40, true, false, 1, KOB_OFFS_ONE, P6GetInput(x.a, x.out[0])),
    KOB_ROW_PLAIN(P6SetOutput, 41, true, true, 0, KOB_OFFS_NONE, P6SetOutput(x.a, x.b)),
    KOB_ROW_PLAIN(P6SetMotors, 42, true, true, 0, KOB_OFFS_NONE, P6SetMotors(x.a, x.b)),
    KOB_ROW_PLAIN(P6SetInitialOutput, 43, true, true, 0, KOB_OFFS_NONE, P6SetInitialOutput(x.a, x.b)),
    KOB_ROW_PLAIN(P6SetInitialMotors, 44, true, true, 0, KOB_OFFS_NONE, P6SetInitialMotors(x.a, x.b)),

    KOB_ROW_PLAIN(LX9GetPosition1, 51, true, false, 1, KOB_OFFS_ONE, LX9GetPosition1(x.a, x.out[0])),
    KOB_ROW_PLAIN(LX9GetPosition2, 52, true, false, 1, KOB_OFFS_ONE, LX9GetPosition2(x.a, x.out[0])),
    KOB_ROW_PLAIN(LX9SetOrigin, 53, true, false, 0, KOB_OFFS_NONE, LX9SetOrigin(x.a)),
    KOB_ROW_PLAIN(LX9GetMode, 54, true, false, 1, KOB_OFFS_ONE, LX9GetMode(x.a, x.out[0])),
    KOB_ROW_PLAIN(LX9SetMode, 55, true, true, 0, KOB_OFFS_NONE, LX9SetMode(x.a, x.b)),
    KOB_ROW_PLAIN(LX9GetResolution, 56, true, false, 1, KOB_OFFS_ONE, LX9GetResolution(x.a, x.out[0])),
    KOB_ROW_PLAIN(LX9SetResolution, 57, true, true, 0, KOB_OFFS_NONE, LX9SetResolution(x.a, x.b)),
    KOB_ROW_PLAIN(LX9SetPosition1, 58, true, true, 0, KOB_OFFS_NONE, LX9SetPosition1(x.a, x.b)),
    KOB_ROW_PLAIN(LX9GetInput, 60, true, false, 1, KOB_OFFS_ONE, LX9GetInput(x.a, x.out[0])),
    KOB_ROW_PLAIN(LX9SetOutput, 61, true, true, 0, KOB_OFFS_NONE, LX9SetOutput(x.a, x.b)),
    KOB_ROW_PLAIN(LX9SetPosition2, 62, true, true, 0, KOB_OFFS_NONE, LX9SetPosition2(x.a, x.b)),

    KOB_ROW_PLAIN(NQ7GetMode, 70, true, false, 1, KOB_OFFS_ONE, NQ7GetMode(x.a, x.out[0])),
    KOB_ROW_PLAIN(NQ7SetMode, 71, true, true, 0, KOB_OFFS_NONE, NQ7SetMode(x.a, x.b)),
    KOB_ROW_CHANNEL(NQ7Reset, 72, false, 0, NQ7Reset(x.a, x.channel)),
    KOB_ROW_CHANNEL(NQ7GetResolution, 76, false, 1, NQ7GetResolution(x.a, x.channel, x.out[0])),
    KOB_ROW_CHANNEL(NQ7SetResolution, 80, true, 0, NQ7SetResolution(x.a, x.channel, x.b)),
    KOB_ROW_CHANNEL(NQ7GetPosition, 84, false, 1, NQ7GetPosition(x.a, x.channel, x.out[0])),
    KOB_ROW_CHANNEL(NQ7SetPosition, 88, true, 0, NQ7SetPosition(x.a, x.channel, x.b)),
    KOB_ROW_CHANNEL(NQ7SetCMR, 92, true, 0, NQ7SetCMR(x.a, x.channel, x.b)),
    KOB_ROW_CHANNEL(NQ7GetCMR, 96, false, 1, NQ7GetCMR(x.a, x.channel, x.out[0])),
    KOB_ROW_PLAIN(NQ7GetAllPositions, 100, true, false, 4, KOB_OFFS_FOUR,
                  NQ7GetAllPositions(x.a, x.out[0], x.out[1], x.out[2], x.out[3])),
    KOB_ROW_PLAIN(NQ7SetModeVolatile, 101, true, true, 0, KOB_OFFS_NONE, NQ7SetModeVolatile(x.a, x.b)),
    KOB_ROW_PLAIN(NQ7GetAllPositionsOrdered, 102, true, false, 4, KOB_OFFS_FOUR,
                  NQ7GetAllPositionsOrdered(x.a, x.out[0], x.out[1], x.out[2], x.out[3])),
};

inline constexpr int export_row_count = sizeof export_rows / sizeof export_rows[0];

inline const export_row *export_row_named(const char *name)
{
    for (const export_row &r : export_rows)
        if (__builtin_strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

#undef KOB_ROW_PLAIN
#undef KOB_ROW_CHANNEL
#undef KOB_OFFS_NONE
#undef KOB_OFFS_ONE
#undef KOB_OFFS_FOUR
#undef KOB_OFFS_ALL_INFO

#endif
