// The integer parser shared by every program that reads numbers from its
// user: one row per kind of text a user may write, and the words of a refusal.
#include <ctype.h>
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "number.h"

using kobsupport::describe;
using kobsupport::number_error;
using kobsupport::parse_integer;

namespace {

// Tests the integer parser in two widths, and the wording of its refusals. The main table becomes
// one named test per row: the fixture hands a row to parse_integer, which must return the expected
// error and write the value only on success. Two further tests cover the 32-bit form and
// describe(), which turns an error and the typed text into a sentence.
struct row {
    const char *name;
    std::string text;
    int64_t lo, hi;
    number_error error;
    int64_t value;   // when error is none
};

// Full-range limits, for rows that test the syntax alone: only a number beyond 64 bits can be out
// of range with them.
const int64_t I64_MIN = INT64_MIN, I64_MAX = INT64_MAX;
// Short names keep each row on one line. The underscore in NAN_ avoids the NAN macro of the math
// header.
const number_error OK = number_error::none, NAN_ = number_error::not_a_number,
                   RANGE = number_error::out_of_range;

// Rows come in three groups: accepted, not a number, out of range. Syntax is judged over the whole
// text before range, so a huge number with a trailing x is not a number. "EmbeddedNul" is built
// with its length, 3, or the string would end at the NUL and read as a good 5; its literal is
// split so that \0 and 1 do not join into one octal escape.
const row rows[] = {
    {"Decimal", "42", I64_MIN, I64_MAX, OK, 42},
    {"Zero", "0", I64_MIN, I64_MAX, OK, 0},
    {"LeadingZeroIsDecimal", "010", I64_MIN, I64_MAX, OK, 10},
    {"LeadingZerosAndEightNine", "0089", I64_MIN, I64_MAX, OK, 89},
    {"NegativeLeadingZero", "-010", I64_MIN, I64_MAX, OK, -10},
    {"PlusSign", "+7", I64_MIN, I64_MAX, OK, 7},
    {"MinusZero", "-0", I64_MIN, I64_MAX, OK, 0},
    {"HexLower", "0x1f", I64_MIN, I64_MAX, OK, 31},
    {"HexUpperPrefixAndDigits", "0XAbC", I64_MIN, I64_MAX, OK, 0xABC},
    {"HexLeadingZeros", "0x0010", I64_MIN, I64_MAX, OK, 16},
    {"NegativeHex", "-0x10", I64_MIN, I64_MAX, OK, -16},
    {"Int64Max", "9223372036854775807", I64_MIN, I64_MAX, OK, I64_MAX},
    {"Int64Min", "-9223372036854775808", I64_MIN, I64_MAX, OK, I64_MIN},
    {"Int64MinHex", "-0x8000000000000000", I64_MIN, I64_MAX, OK, I64_MIN},
    {"AtLowEdge", "1", 1, 254, OK, 1},
    {"AtHighEdge", "254", 1, 254, OK, 254},

    {"Empty", "", I64_MIN, I64_MAX, NAN_, 0},
    {"SignOnly", "-", I64_MIN, I64_MAX, NAN_, 0},
    {"HexPrefixOnly", "0x", I64_MIN, I64_MAX, NAN_, 0},
    {"SignedHexPrefixOnly", "-0x", I64_MIN, I64_MAX, NAN_, 0},
    {"TwoSigns", "--5", I64_MIN, I64_MAX, NAN_, 0},
    {"PlusMinus", "+-5", I64_MIN, I64_MAX, NAN_, 0},
    {"LeadingBlank", " 5", I64_MIN, I64_MAX, NAN_, 0},
    {"TrailingBlank", "5 ", I64_MIN, I64_MAX, NAN_, 0},
    {"TrailingLetters", "12abc", I64_MIN, I64_MAX, NAN_, 0},
    {"HexDigitWithoutPrefix", "1f", I64_MIN, I64_MAX, NAN_, 0},
    {"BadHexDigit", "0x1g", I64_MIN, I64_MAX, NAN_, 0},
    {"SecondPrefix", "0x0x1", I64_MIN, I64_MAX, NAN_, 0},
    {"Word", "abc", I64_MIN, I64_MAX, NAN_, 0},
    {"DecimalPoint", "1.5", I64_MIN, I64_MAX, NAN_, 0},
    {"EmbeddedNul", std::string("5\0" "1", 3), I64_MIN, I64_MAX, NAN_, 0},
    {"OctalLetterO", "0o17", I64_MIN, I64_MAX, NAN_, 0},
    {"BinaryPrefix", "0b101", I64_MIN, I64_MAX, NAN_, 0},
    {"GarbageAfterHugeNumber", "99999999999999999999999x", I64_MIN, I64_MAX, NAN_, 0},

    {"BelowRange", "0", 1, 254, RANGE, 0},
    {"AboveRange", "255", 1, 254, RANGE, 0},
    {"NegativeBelowRange", "-1", 0, 600000, RANGE, 0},
    {"HexAboveRange", "0x100", 0, 255, RANGE, 0},
    {"LeadingZeroAboveRange", "0256", 0, 255, RANGE, 0},
    {"AboveInt32", "4294967296", INT32_MIN, INT32_MAX, RANGE, 0},
    {"Int64MaxPlusOne", "9223372036854775808", I64_MIN, I64_MAX, RANGE, 0},
    {"Int64MinMinusOne", "-9223372036854775809", I64_MIN, I64_MAX, RANGE, 0},
    {"ManyDigits", "123456789012345678901234567890", I64_MIN, I64_MAX, RANGE, 0},
    {"ManyHexDigits", "0xFFFFFFFFFFFFFFFFFF", I64_MIN, I64_MAX, RANGE, 0},
    {"ManyLeadingZerosStillInRange", "0000000000000000000000000007", 0, 9, OK, 7},
};

struct NumberParse : ::testing::TestWithParam<row> {};

TEST_P(NumberParse, Reads)
{
    const row &r = GetParam();
    // A marker that no row expects as its value, so a write on a refused text is noticed.
    int64_t v = -12345;
    EXPECT_EQ(parse_integer(r.text, r.lo, r.hi, v), r.error);
    // In rows with an error the `value` column is not used; the marker must still be there.
    EXPECT_EQ(v, r.error == OK ? r.value : -12345) << "the value is left alone on an error";
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and the names
// must be unique, so two rows must not differ in punctuation alone.
std::string row_name(const ::testing::TestParamInfo<row> &info)
{
    std::string n;
    // The cast matters: isalnum is undefined for a negative char.
    for (const char *p = info.param.name; *p; p++)
        if (isalnum((unsigned char)*p)) n += *p;
    return n;
}

// The last argument makes a failure name its row, as in Table/NumberParse.Reads/HexLower, instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Table, NumberParse, ::testing::ValuesIn(rows), row_name);

TEST(NumberParse32, FitsInt32AndLeavesTheValueOnErrors)
{
    int32_t v = 5;
    EXPECT_EQ(parse_integer("-2147483648", INT32_MIN, INT32_MAX, v), OK);
    EXPECT_EQ(v, INT32_MIN);
    EXPECT_EQ(parse_integer("0x7fffffff", INT32_MIN, INT32_MAX, v), OK);
    EXPECT_EQ(v, INT32_MAX);
    // One above INT32_MAX: narrowed before the range check it would wrap to a negative number and
    // could pass.
    EXPECT_EQ(parse_integer("2147483648", INT32_MIN, INT32_MAX, v), RANGE);
    EXPECT_EQ(parse_integer("x", INT32_MIN, INT32_MAX, v), NAN_);
    // Still the value of the last success, after both an out-of-range text and one that is not a
    // number.
    EXPECT_EQ(v, INT32_MAX);
}

// What a refusal says, from what the parser said of the text: the text as
// typed (quoted, so that an empty or blank one shows) and the range.
TEST(NumberDescribe, WordsEachRefusalWithTheTextAndTheRange)
{
    struct wording {
        const char *text;
        int64_t lo, hi;
        const char *words;
    };
    // The refusal repeats what was typed, not what was read: '0x100' is not turned into 256. The
    // limits are in decimal whatever the base of the text.
    const wording rows[] = {
        {"1.5", 1, 100, "'1.5' is not a whole number (decimal, or hex with 0x)"},
        {"", 1, 100, "'' is not a whole number (decimal, or hex with 0x)"},
        {" 5", 1, 100, "' 5' is not a whole number (decimal, or hex with 0x)"},
        {"0x100", 0, 255, "'0x100' is out of range 0..255"},
        {"99999999999999999999", INT32_MIN, INT32_MAX, "'99999999999999999999' is out of range -2147483648..2147483647"},
        {"-1", 1, 254, "'-1' is out of range 1..254"},
    };
    for (const wording &w : rows) {
        SCOPED_TRACE(w.text);
        int64_t v = 0;
        // The error comes from the parser itself, so each row also checks that the text is refused
        // for the reason its words give.
        number_error e = parse_integer(w.text, w.lo, w.hi, v);
        // Stops here if the text was accepted, since there would be no refusal to word.
        ASSERT_NE(e, OK);
        EXPECT_EQ(describe(e, w.text, w.lo, w.hi), w.words);
    }
    // Success has no words, so a caller gets an empty text for it.
    EXPECT_EQ(describe(OK, "5", 1, 100), "");
}

}  // namespace
