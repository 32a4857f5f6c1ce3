#include "parse.h"

#include "number.h"

namespace kobctl {

bool parse_int(const std::string &text, int64_t lo, int64_t hi, int64_t &value,
               std::string &why)
{
    switch (kobsupport::parse_integer(text, lo, hi, value)) {
    case kobsupport::number_error::none:
        return true;
    case kobsupport::number_error::not_a_number:
        why = "'" + text + "' is not a number";
        return false;
    case kobsupport::number_error::out_of_range:
        break;
    }
    why = "'" + text + "' is out of range " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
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
