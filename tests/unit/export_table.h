// The 54 request-sending exports as test rows for the native tests: the
// contract of each call from the one export list of the tools and tests
// (support/exports.h, written independently of the library's own tables),
// with a way to invoke it directly.
#ifndef KOB_TESTS_EXPORT_TABLE_H
#define KOB_TESTS_EXPORT_TABLE_H

#include "exports.h"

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
    int out_offset[8];         // block offset of each out-parameter's word
    int32_t (*invoke)(const export_args &);
};

inline kob::call_args to_call_args(const export_args &x)
{
    kob::call_args c;
    c.values[0] = x.a;
    c.values[1] = x.b;
    c.channel = x.channel;
    for (int i = 0; i < 8; i++)
        c.out[i] = x.out[i];
    c.command = x.command;
    c.reply = x.reply;
    return c;
}

inline export_row test_row(const kob::export_row &r, int32_t (*invoke)(const export_args &))
{
    export_row t = {};
    t.name = r.name;
    t.code = r.code;
    t.kind = r.kind == kob::KIND_RAW_BYTES      ? EXPORT_RAW_BYTES
             : r.kind == kob::KIND_RAW_ELEMENTS ? EXPORT_RAW_ELEMENTS
             : kob::count_args(r, 'c')          ? EXPORT_PER_CHANNEL
                                                : EXPORT_PLAIN;
    int values = kob::count_args(r, 'v');
    t.sends_a = values >= 1;
    t.sends_b = values == 2;
    t.lock_ms = r.lock_ms;
    t.ack_ms = r.ack_ms;
    t.outs = kob::count_args(r, 'o');
    for (int i = 0; i < 8; i++)
        t.out_offset[i] = r.out_offsets[i];
    t.invoke = invoke;
    return t;
}

// Every export but GetLastErrorText, in ordinal order.
#define KOB_TEST_ROW(name, ...)                                                            \
    test_row(*kob::export_named(#name), [](const export_args &x) -> int32_t {              \
        return kob::invoke(&::name, *kob::export_named(#name), to_call_args(x));           \
    }),
inline const export_row export_rows_with_text[] = {KOB_EXPORT_LIST(KOB_TEST_ROW)};
#undef KOB_TEST_ROW

inline constexpr int export_row_count = kob::export_count - 1;

// The rows without GetLastErrorText, which sends nothing.
struct export_range {
    const export_row *begin() const { return export_rows_with_text + 1; }
    const export_row *end() const { return export_rows_with_text + kob::export_count; }
    const export_row &operator[](int i) const { return begin()[i]; }
};
inline constexpr export_range export_rows;

inline const export_row *export_row_named(const char *name)
{
    for (int i = 0; i < export_row_count; i++)
        if (__builtin_strcmp(export_rows[i].name, name) == 0)
            return &export_rows[i];
    return nullptr;
}

#endif
