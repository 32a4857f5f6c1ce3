// The strict UTF-8 check: one row per kind of sequence, with the edges of
// each range on both sides.
#include <gtest/gtest.h>

#include <string>

#include "utf8.h"

namespace {

// Checks kob::valid_utf8 against a table of byte strings, each paired with the verdict it must
// give. The table feeds a parameterised gtest suite whose single body compares the two, so every
// row runs as a test of its own and a failing row does not stop the rest. A new case needs only a
// new row.
struct row {
    const char *name;
    std::string text;
    bool valid;
};

// A string made from a plain literal ends at its first NUL, so the control-character row appends
// its NUL as a counted string.
const row rows[] = {
    {"empty", "", true},
    {"ascii_with_controls", std::string("a\tb\x01\x7f", 5) + std::string(1, '\0'), true},
    {"two_bytes_lowest", "\xc2\x80", true},
    {"two_bytes_highest", "\xdf\xbf", true},
    {"three_bytes_lowest", "\xe0\xa0\x80", true},
    {"em_dash", "a \xe2\x80\x94 b", true},
    {"just_below_the_surrogates", "\xed\x9f\xbf", true},
    {"just_above_the_surrogates", "\xee\x80\x80", true},
    {"four_bytes_lowest", "\xf0\x90\x80\x80", true},
    {"last_code_point", "\xf4\x8f\xbf\xbf", true},
    {"latin1_byte", "caf\xe9", false},
    {"lone_continuation", "\x80", false},
    {"overlong_two_bytes_c0", "\xc0\xaf", false},
    {"overlong_two_bytes_c1", "\xc1\xbf", false},
    {"overlong_three_bytes", "\xe0\x80\xaf", false},
    {"overlong_four_bytes", "\xf0\x8f\xbf\xbf", false},
    {"first_surrogate", "\xed\xa0\x80", false},
    {"last_surrogate", "\xed\xbf\xbf", false},
    {"past_the_last_code_point", "\xf4\x90\x80\x80", false},
    {"lead_byte_f5", "\xf5\x80\x80\x80", false},
    {"lead_byte_ff", "\xff", false},
    {"cut_short_at_the_end", "ab\xe2\x80", false},
    {"continuation_missing_inside", "\xe2\x28\xa1", false},
};

class Utf8 : public ::testing::TestWithParam<row> {};

TEST_P(Utf8, Valid)
{
    EXPECT_EQ(kob::valid_utf8(GetParam().text), GetParam().valid);
}

// gtest accepts only unique names of letters, digits and underscores here, which binds the name
// field.
INSTANTIATE_TEST_SUITE_P(Rows, Utf8, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row> &i) { return std::string(i.param.name); });

} // namespace
