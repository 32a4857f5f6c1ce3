#include "number.h"

namespace kobsupport {

namespace {

int digit_value(char c, bool hex)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

number_error parse_integer(std::string_view text, int64_t lo, int64_t hi, int64_t &value)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    bool hex = text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
    if (hex) i += 2;
    if (i == text.size()) return number_error::not_a_number;

    // Once the magnitude is past what any int64_t can hold it stops growing
    // (it never wraps): the remaining digits are still checked, but the value
    // is out of range whatever follows.
    const uint64_t limit = (uint64_t)INT64_MAX + 1;   // the magnitude of INT64_MIN
    const uint64_t base = hex ? 16 : 10;
    uint64_t magnitude = 0;
    bool too_big = false;
    for (; i < text.size(); i++) {
        int d = digit_value(text[i], hex);
        if (d < 0) return number_error::not_a_number;
        if (too_big) continue;
        if (magnitude > (limit - (uint64_t)d) / base) too_big = true;
        else magnitude = magnitude * base + (uint64_t)d;
    }
    if (too_big || (!negative && magnitude > (uint64_t)INT64_MAX)) return number_error::out_of_range;
    // -(m - 1) - 1 reaches INT64_MIN without an overflow on the way.
    int64_t v = negative ? (magnitude ? -(int64_t)(magnitude - 1) - 1 : 0) : (int64_t)magnitude;
    if (v < lo || v > hi) return number_error::out_of_range;
    value = v;
    return number_error::none;
}

number_error parse_integer(std::string_view text, int32_t lo, int32_t hi, int32_t &value)
{
    int64_t v;
    number_error e = parse_integer(text, (int64_t)lo, (int64_t)hi, v);
    if (e == number_error::none) value = (int32_t)v;
    return e;
}

std::string describe(number_error error, std::string_view text, int64_t lo, int64_t hi)
{
    const std::string quoted = "'" + std::string(text) + "'";
    switch (error) {
    case number_error::none:
        break;
    case number_error::not_a_number:
        return quoted + " is not a whole number (decimal, or hex with 0x)";
    case number_error::out_of_range:
        return quoted + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
    }
    return std::string();
}

}  // namespace kobsupport
