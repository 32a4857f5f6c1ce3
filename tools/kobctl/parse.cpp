#include "parse.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

namespace kobctl {

bool parse_int(const std::string &text, int64_t lo, int64_t hi, int64_t &value,
               std::string &why)
{
    const char *s = text.c_str();
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    // strtoull would accept a second sign or leading blanks: refuse them.
    if (!(base == 16 ? isxdigit((unsigned char)*s) : isdigit((unsigned char)*s))) {
        why = "'" + text + "' is not a number";
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long magnitude = strtoull(s, &end, base);
    if (*end != '\0') {
        why = "'" + text + "' is not a number";
        return false;
    }
    if (errno == ERANGE || magnitude > (1ULL << 40)) {
        why = "'" + text + "' is out of range";
        return false;
    }
    int64_t v = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    if (v < lo || v > hi) {
        why = "'" + text + "' is out of range " + std::to_string(lo) + " to " + std::to_string(hi);
        return false;
    }
    value = v;
    return true;
}

bool parse_int32(const std::string &text, int32_t &value, std::string &why)
{
    int64_t v;
    if (!parse_int(text, INT32_MIN, INT32_MAX, v, why))
        return false;
    value = (int32_t)v;
    return true;
}

bool parse_list(const std::string &text, int64_t lo, int64_t hi,
                std::vector<int64_t> &values, std::string &why)
{
    values.clear();
    std::string item;
    auto flush = [&]() {
        if (item.empty())
            return true;
        int64_t v;
        if (!parse_int(item, lo, hi, v, why))
            return false;
        values.push_back(v);
        item.clear();
        return true;
    };
    for (char c : text) {
        if (c == ',' || c == ' ' || c == ':' || c == '\t') {
            if (!flush())
                return false;
        } else {
            item += c;
        }
    }
    return flush();
}

} // namespace kobctl
