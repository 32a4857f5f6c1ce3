// The 54 request-sending exports for the native tests: support's rows of
// the contract (support/exports.h, written independently of the library's
// own tables) and support's arguments of a call, with the library's own
// function of each row to call (linked into the test program).
#ifndef KOB_TESTS_EXPORT_TABLE_H
#define KOB_TESTS_EXPORT_TABLE_H

#include "exports.h"

#include <stdint.h>

// Calls the export of row r with the arguments a lays out by role
// (values[0] is sent at offset 4, values[1] at offset 8).
inline int32_t call_export(const kob::export_row &r, const kob::call_args &a)
{
    switch (r.ordinal) {
#define KOB_TEST_CALL(name, ordinal, ...) \
    case ordinal:                         \
        return kob::invoke(&::name, r, a);
        KOB_EXPORT_LIST(KOB_TEST_CALL)
#undef KOB_TEST_CALL
    }
    return -1;
}

// The rows without GetLastErrorText (ordinal 1, the first), which sends
// nothing.
inline constexpr int export_row_count = kob::export_count - 1;
struct export_range {
    const kob::export_row *begin() const { return kob::export_rows + 1; }
    const kob::export_row *end() const { return kob::export_rows + kob::export_count; }
    const kob::export_row &operator[](int i) const { return begin()[i]; }
};
inline constexpr export_range export_rows;

// What a row sends, as the tests ask it.
inline bool is_raw(const kob::export_row &r)
{
    return r.kind == kob::KIND_RAW_BYTES || r.kind == kob::KIND_RAW_ELEMENTS;
}
inline bool per_channel(const kob::export_row &r) { return kob::count_args(r, 'c') > 0; }
inline bool sends_word4(const kob::export_row &r) { return kob::count_args(r, 'v') >= 1; }
inline bool sends_word8(const kob::export_row &r) { return kob::count_args(r, 'v') == 2; }
inline int out_count(const kob::export_row &r) { return kob::count_args(r, 'o'); }

#endif
