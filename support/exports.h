// The 55 exports as the contract states them, written down once for the
// programs around the library (tests, tools, benchmarks) and independently
// of the library's own tables, so that a wrong row there shows up here.
//
// X(name, ordinal, kind, code, args, params, offsets, lock_ms, ack_ms):
//   kind     TEXT (GetLastErrorText, no exchange), WORDS, RAW_BYTES
//            (Mcommand), RAW_ELEMENTS (McommandLong: one byte per element);
//   code     the command code; per-channel NQ7 calls: the code of channel 0
//            (they send code + channel);
//   args     one letter per parameter in call order: v a value that is sent
//            (the first at offset 4, the second at offset 8), c the NQ7
//            channel selector (never sent), o an out-parameter receiving a
//            reply word, C the raw command buffer, R the raw reply buffer,
//            T the 512-byte error text buffer;
//   params   the parameter names, blank-separated, in call order;
//   offsets  the reply offset read into each o, in argument order;
//   lock_ms, ack_ms  the two waits of the call.
#ifndef KOB_SUPPORT_EXPORTS_H
#define KOB_SUPPORT_EXPORTS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "KOBDrv32.h"

#define KOB_OFFSETS(...) {__VA_ARGS__}

// ORDER: ordinal order.
#define KOB_EXPORT_LIST(X) \
    X(GetLastErrorText,           1, TEXT,          0, "T",        "text",                                                    KOB_OFFSETS(),                            0,     0) \
    X(InitializeKOB,              2, WORDS,         2, "vv",       "value1 value2",                                           KOB_OFFSETS(),                         1000, 25000) \
    X(IsInitialized,              3, WORDS,         3, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(GetCommPort,                4, WORDS,         4, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(IsAnalog,                   5, WORDS,         5, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(GetNumberOfDevices,         6, WORDS,         6, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(GetDeviceInfo,              7, WORDS,         7, "voooo",    "device info1 info2 info3 info4",                          KOB_OFFSETS(8, 12, 16, 20),            1000,  1000) \
    X(SetDeviceAddress,           8, WORDS,         8, "vv",       "device address",                                          KOB_OFFSETS(),                         1000,  1000) \
    X(SetBaudRate,                9, WORDS,         9, "v",        "baudRate",                                                KOB_OFFSETS(),                         1000,  5000) \
    X(ResetKOB,                  10, WORDS,        10, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(GetBusyStatus,             11, WORDS,        11, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(CloseKOB,                  12, WORDS,        12, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(Mcommand,                  13, RAW_BYTES,    13, "CvRv",     "command sizeout reply sizein",                            KOB_OFFSETS(),                         5000, 10000) \
    X(McommandLong,              14, RAW_ELEMENTS,  14, "CvRv",     "command sizeout reply sizein",                            KOB_OFFSETS(),                         5000,  1000) \
    X(GetAllDeviceInfo,          15, WORDS,        16, "voooooooo", "device info1 info2 info3 info4 info5 info6 info7 info8",  KOB_OFFSETS(8, 12, 16, 20, 28, 32, 36, 24), 1000,  1000) \
    X(Q4SetStrobe,               16, WORDS,        20, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(Q4SetSleep,                17, WORDS,        21, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(Q4SetWakeup,               18, WORDS,        22, "",         "",                                                        KOB_OFFSETS(),                         1000,  1000) \
    X(Q4SetOrigin,               19, WORDS,        23, "v",        "device",                                                  KOB_OFFSETS(),                         1000,  1000) \
    X(Q4GetMode,                 20, WORDS,        24, "vo",       "device mode",                                             KOB_OFFSETS(8),                        1000,  1000) \
    X(Q4SetMode,                 21, WORDS,        25, "vv",       "device mode",                                             KOB_OFFSETS(),                         1000,  1000) \
    X(Q4GetResolution,           22, WORDS,        26, "vo",       "device resolution",                                       KOB_OFFSETS(8),                        1000,  1000) \
    X(Q4SetResolution,           23, WORDS,        27, "vv",       "device resolution",                                       KOB_OFFSETS(),                         1000,  1000) \
    X(Q4GetPosition,             24, WORDS,        28, "vo",       "device position",                                         KOB_OFFSETS(8),                        1000,  1000) \
    X(Q4SetPosition,             25, WORDS,        29, "vv",       "device position",                                         KOB_OFFSETS(),                         1000,  1000) \
    X(P6GetInput,                26, WORDS,        40, "vo",       "device input",                                            KOB_OFFSETS(8),                        1000,  1000) \
    X(P6SetOutput,               27, WORDS,        41, "vv",       "device output",                                           KOB_OFFSETS(),                         1000,  1000) \
    X(P6SetMotors,               28, WORDS,        42, "vv",       "device motors",                                           KOB_OFFSETS(),                         1000,  1000) \
    X(P6SetInitialOutput,        29, WORDS,        43, "vv",       "device initialOutput",                                    KOB_OFFSETS(),                         1000,  1000) \
    X(P6SetInitialMotors,        30, WORDS,        44, "vv",       "device initialMotors",                                    KOB_OFFSETS(),                         1000,  1000) \
    X(LX9GetPosition1,           31, WORDS,        51, "vo",       "device position",                                         KOB_OFFSETS(8),                        1000,  1000) \
    X(LX9GetPosition2,           32, WORDS,        52, "vo",       "device position",                                         KOB_OFFSETS(8),                        1000,  1000) \
    X(LX9SetOrigin,              33, WORDS,        53, "v",        "device",                                                  KOB_OFFSETS(),                         1000,  1000) \
    X(LX9GetMode,                34, WORDS,        54, "vo",       "device mode",                                             KOB_OFFSETS(8),                        1000,  1000) \
    X(LX9SetMode,                35, WORDS,        55, "vv",       "device mode",                                             KOB_OFFSETS(),                         1000,  1000) \
    X(LX9GetResolution,          36, WORDS,        56, "vo",       "device resolution",                                       KOB_OFFSETS(8),                        1000,  1000) \
    X(LX9SetResolution,          37, WORDS,        57, "vv",       "device resolution",                                       KOB_OFFSETS(),                         1000,  1000) \
    X(LX9SetPosition1,           38, WORDS,        58, "vv",       "device position",                                         KOB_OFFSETS(),                         1000,  1000) \
    X(LX9GetInput,               39, WORDS,        60, "vo",       "device input",                                            KOB_OFFSETS(8),                        1000,  1000) \
    X(LX9SetOutput,              40, WORDS,        61, "vv",       "device output",                                           KOB_OFFSETS(),                         1000,  1000) \
    X(LX9SetPosition2,           41, WORDS,        62, "vv",       "device position",                                         KOB_OFFSETS(),                         1000,  1000) \
    X(NQ7GetMode,                42, WORDS,        70, "vo",       "device mode",                                             KOB_OFFSETS(8),                        1000,  1000) \
    X(NQ7SetMode,                43, WORDS,        71, "vv",       "device mode",                                             KOB_OFFSETS(),                         1000,  1000) \
    X(NQ7Reset,                  44, WORDS,        72, "vc",       "device channel",                                          KOB_OFFSETS(),                         1000,  1000) \
    X(NQ7GetResolution,          45, WORDS,        76, "vco",      "device channel resolution",                               KOB_OFFSETS(8),                        1000,  1000) \
    X(NQ7SetResolution,          46, WORDS,        80, "vcv",      "device channel resolution",                               KOB_OFFSETS(),                         1000,  1000) \
    X(NQ7GetPosition,            47, WORDS,        84, "vco",      "device channel position",                                 KOB_OFFSETS(8),                        1000,  1000) \
    X(NQ7SetPosition,            48, WORDS,        88, "vcv",      "device channel position",                                 KOB_OFFSETS(),                         1000,  1000) \
    X(NQ7SetCMR,                 49, WORDS,        92, "vcv",      "device channel cmr",                                      KOB_OFFSETS(),                         1000,  1000) \
    X(NQ7GetCMR,                 50, WORDS,        96, "vco",      "device channel cmr",                                      KOB_OFFSETS(8),                        1000,  1000) \
    X(NQ7GetAllPositions,        51, WORDS,       100, "voooo",    "device position1 position2 position3 position4",          KOB_OFFSETS(8, 12, 16, 20),            1000,  1000) \
    X(NQ7SetModeVolatile,        52, WORDS,       101, "vv",       "device mode",                                             KOB_OFFSETS(),                         1000,  1000) \
    X(NQ7GetAllPositionsOrdered, 53, WORDS,       102, "voooo",    "device position1 position2 position3 position4",          KOB_OFFSETS(8, 12, 16, 20),            1000,  1000) \
    X(Q4StopClocks,              54, WORDS,        30, "v",        "device",                                                  KOB_OFFSETS(),                         1000,  1000) \
    X(Q4RestartClocks,           55, WORDS,        31, "v",        "device",                                                  KOB_OFFSETS(),                         1000,  1000)

namespace kob {

enum export_kind { KIND_TEXT, KIND_WORDS, KIND_RAW_BYTES, KIND_RAW_ELEMENTS };

struct export_row {
    const char *name;
    int ordinal;
    export_kind kind;
    int32_t code;
    const char *args;
    const char *params;
    int out_offsets[8];
    uint32_t lock_ms, ack_ms;
};

#define KOB_EXPORT_ROW(name, ordinal, kind, code, args, params, offsets, lock_ms, ack_ms) \
    {#name, ordinal, KIND_##kind, code, args, params, offsets, lock_ms, ack_ms},
inline constexpr export_row export_rows[] = {KOB_EXPORT_LIST(KOB_EXPORT_ROW)};
#undef KOB_EXPORT_ROW

inline constexpr int export_count = sizeof export_rows / sizeof export_rows[0];
static_assert(export_count == 55, "one row per export");

// The row of an export by its exact name; NULL when there is none.
inline const export_row *export_named(const char *name)
{
    for (const export_row &r : export_rows)
        if (strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

// Number of parameters of a row with the given letter.
inline int count_args(const export_row &r, char letter)
{
    int n = 0;
    for (const char *p = r.args; *p; p++)
        n += *p == letter;
    return n;
}

// ---- Calling any export through its row --------------------------------

// What one call passes, by role rather than by position: values[] are the
// 'v' parameters in order, out[] the 'o' ones.
struct call_args {
    int32_t values[2] = {0, 0};
    int32_t channel = 0;
    int32_t *out[8] = {};
    const void *command = nullptr;   // bytes or elements
    void *reply = nullptr;
    char *text = nullptr;
};

namespace detail {

union cell {
    int32_t value;
    void *ptr;
};

template <class T> T cell_as(const cell &c)
{
    if constexpr (std::is_pointer_v<T>)
        return (T)c.ptr;
    else
        return (T)c.value;
}

template <class F> struct fn_traits;
template <class R, class... P> struct fn_traits<R(KOB_CALL *)(P...)> {
    static constexpr size_t arity = sizeof...(P);
    template <size_t... I> static R call(R(KOB_CALL *f)(P...), const cell *cells, std::index_sequence<I...>)
    {
        return f(cell_as<P>(cells[I])...);
    }
};

} // namespace detail

// Calls fn, an export whose row is r, with the arguments a lays out by
// role; the row's letters put each in its place.
template <class F> int32_t invoke(F fn, const export_row &r, const call_args &a)
{
    using traits = detail::fn_traits<F>;
    detail::cell cells[traits::arity > 0 ? traits::arity : 1] = {};
    int v = 0, o = 0;
    for (size_t i = 0; i < traits::arity && r.args[i]; i++) {
        switch (r.args[i]) {
        case 'v': cells[i].value = a.values[v++ & 1]; break;
        case 'c': cells[i].value = a.channel; break;
        case 'o': cells[i].ptr = a.out[o++ & 7]; break;
        case 'C': cells[i].ptr = (void *)a.command; break;
        case 'R': cells[i].ptr = a.reply; break;
        case 'T': cells[i].ptr = a.text; break;
        }
    }
    return traits::call(fn, cells, std::make_index_sequence<traits::arity>());
}

} // namespace kob

#endif
