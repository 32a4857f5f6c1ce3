// What each of the 55 exports must do on the wire, written down
// independently of the library's own tables so that a wrong row there shows
// up here: ordinal, command code, which arguments go to which request word,
// which reply word lands in which out-parameter, and the two waits.
#ifndef KOB_TEST_EXPORTS_TABLE_H
#define KOB_TEST_EXPORTS_TABLE_H

#include <stdint.h>

namespace exports {

enum shape {
    SHAPE_ERROR_TEXT,   // GetLastErrorText: no exchange
    SHAPE_WORDS,        // word arguments and out-parameters
    SHAPE_RAW_BYTES,    // Mcommand: byte buffers
    SHAPE_RAW_LONG      // McommandLong: one byte per 32-bit element
};

struct row {
    const char *name;
    int ordinal;
    shape kind;
    // Command code; for a per-channel call the code of channel 0 (the call
    // sends code + channel).
    int32_t code;
    // One letter per argument, in order: 'v' a value that is sent (the first
    // at offset 4, the second at offset 8), 'c' the NQ7 channel selector
    // (never sent), 'o' an out-parameter.
    const char *args;
    // Reply offset read into each 'o', in argument order.
    int out_offsets[8];
    uint32_t lock_ms, ack_ms;
};

// Ordinal order. GetAllDeviceInfo reads offset 24 into its last argument.
static const row table[] = {
    {"GetLastErrorText",           1, SHAPE_ERROR_TEXT,  0, "",   {},  0, 0},
    {"InitializeKOB",              2, SHAPE_WORDS,       2, "vv", {},  1000, 25000},
    {"IsInitialized",              3, SHAPE_WORDS,       3, "",   {},  1000, 1000},
    {"GetCommPort",                4, SHAPE_WORDS,       4, "",   {},  1000, 1000},
    {"IsAnalog",                   5, SHAPE_WORDS,       5, "",   {},  1000, 1000},
    {"GetNumberOfDevices",         6, SHAPE_WORDS,       6, "",   {},  1000, 1000},
    {"GetDeviceInfo",              7, SHAPE_WORDS,       7, "voooo", {8, 12, 16, 20}, 1000, 1000},
    {"SetDeviceAddress",           8, SHAPE_WORDS,       8, "vv", {},  1000, 1000},
    {"SetBaudRate",                9, SHAPE_WORDS,       9, "v",  {},  1000, 5000},
    {"ResetKOB",                  10, SHAPE_WORDS,      10, "",   {},  1000, 1000},
    {"GetBusyStatus",             11, SHAPE_WORDS,      11, "",   {},  1000, 1000},
    {"CloseKOB",                  12, SHAPE_WORDS,      12, "",   {},  1000, 1000},
    {"Mcommand",                  13, SHAPE_RAW_BYTES,  13, "",   {},  5000, 10000},
    {"McommandLong",              14, SHAPE_RAW_LONG,   14, "",   {},  5000, 1000},
    {"GetAllDeviceInfo",          15, SHAPE_WORDS,      16, "voooooooo",
                                                    {8, 12, 16, 20, 28, 32, 36, 24}, 1000, 1000},
    {"Q4SetStrobe",               16, SHAPE_WORDS,      20, "",   {},  1000, 1000},
    {"Q4SetSleep",                17, SHAPE_WORDS,      21, "",   {},  1000, 1000},
    {"Q4SetWakeup",               18, SHAPE_WORDS,      22, "",   {},  1000, 1000},
    {"Q4SetOrigin",               19, SHAPE_WORDS,      23, "v",  {},  1000, 1000},
    {"Q4GetMode",                 20, SHAPE_WORDS,      24, "vo", {8}, 1000, 1000},
    {"Q4SetMode",                 21, SHAPE_WORDS,      25, "vv", {},  1000, 1000},
    {"Q4GetResolution",           22, SHAPE_WORDS,      26, "vo", {8}, 1000, 1000},
    {"Q4SetResolution",           23, SHAPE_WORDS,      27, "vv", {},  1000, 1000},
    {"Q4GetPosition",             24, SHAPE_WORDS,      28, "vo", {8}, 1000, 1000},
    {"Q4SetPosition",             25, SHAPE_WORDS,      29, "vv", {},  1000, 1000},
    {"P6GetInput",                26, SHAPE_WORDS,      40, "vo", {8}, 1000, 1000},
    {"P6SetOutput",               27, SHAPE_WORDS,      41, "vv", {},  1000, 1000},
    {"P6SetMotors",               28, SHAPE_WORDS,      42, "vv", {},  1000, 1000},
    {"P6SetInitialOutput",        29, SHAPE_WORDS,      43, "vv", {},  1000, 1000},
    {"P6SetInitialMotors",        30, SHAPE_WORDS,      44, "vv", {},  1000, 1000},
    {"LX9GetPosition1",           31, SHAPE_WORDS,      51, "vo", {8}, 1000, 1000},
    {"LX9GetPosition2",           32, SHAPE_WORDS,      52, "vo", {8}, 1000, 1000},
    {"LX9SetOrigin",              33, SHAPE_WORDS,      53, "v",  {},  1000, 1000},
    {"LX9GetMode",                34, SHAPE_WORDS,      54, "vo", {8}, 1000, 1000},
    {"LX9SetMode",                35, SHAPE_WORDS,      55, "vv", {},  1000, 1000},
    {"LX9GetResolution",          36, SHAPE_WORDS,      56, "vo", {8}, 1000, 1000},
    {"LX9SetResolution",          37, SHAPE_WORDS,      57, "vv", {},  1000, 1000},
    {"LX9SetPosition1",           38, SHAPE_WORDS,      58, "vv", {},  1000, 1000},
    {"LX9GetInput",               39, SHAPE_WORDS,      60, "vo", {8}, 1000, 1000},
    {"LX9SetOutput",              40, SHAPE_WORDS,      61, "vv", {},  1000, 1000},
    {"LX9SetPosition2",           41, SHAPE_WORDS,      62, "vv", {},  1000, 1000},
    {"NQ7GetMode",                42, SHAPE_WORDS,      70, "vo", {8}, 1000, 1000},
    {"NQ7SetMode",                43, SHAPE_WORDS,      71, "vv", {},  1000, 1000},
    {"NQ7Reset",                  44, SHAPE_WORDS,      72, "vc", {},  1000, 1000},
    {"NQ7GetResolution",          45, SHAPE_WORDS,      76, "vco", {8}, 1000, 1000},
    {"NQ7SetResolution",          46, SHAPE_WORDS,      80, "vcv", {},  1000, 1000},
    {"NQ7GetPosition",            47, SHAPE_WORDS,      84, "vco", {8}, 1000, 1000},
    {"NQ7SetPosition",            48, SHAPE_WORDS,      88, "vcv", {},  1000, 1000},
    {"NQ7SetCMR",                 49, SHAPE_WORDS,      92, "vcv", {},  1000, 1000},
    {"NQ7GetCMR",                 50, SHAPE_WORDS,      96, "vco", {8}, 1000, 1000},
    {"NQ7GetAllPositions",        51, SHAPE_WORDS,     100, "voooo", {8, 12, 16, 20}, 1000, 1000},
    {"NQ7SetModeVolatile",        52, SHAPE_WORDS,     101, "vv", {},  1000, 1000},
    {"NQ7GetAllPositionsOrdered", 53, SHAPE_WORDS,     102, "voooo", {8, 12, 16, 20}, 1000, 1000},
    {"Q4StopClocks",              54, SHAPE_WORDS,      30, "v",  {},  1000, 1000},
    {"Q4RestartClocks",           55, SHAPE_WORDS,      31, "v",  {},  1000, 1000},
};

static const int table_size = (int)(sizeof table / sizeof table[0]);

} // namespace exports

#endif
