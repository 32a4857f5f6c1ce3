/*
 * Turns argument text into integers within given bounds, singly or as lists. Each number goes
 * through parse_int, which passes it to kobsupport::parse_integer and puts a failure into words;
 * parse_int32 and parse_list build on it. Both of these write their result only after everything
 * has parsed, and error must point to a string because a failure writes through it.
 */
#include "parse.h"

#include "number.h"

namespace kobctl {

bool parse_int(const std::string &text, int64_t lo, int64_t hi, int64_t &value, std::string *error)
{
    kobsupport::number_error e = kobsupport::parse_integer(text, lo, hi, value);
    if (e == kobsupport::number_error::none)
        return true;
    *error = kobsupport::describe(e, text, lo, hi);
    return false;
}

bool parse_int32(const std::string &text, int32_t &value, std::string *error)
{
    int64_t v;
    if (!parse_int(text, INT32_MIN, INT32_MAX, v, error))
        return false;
    // The bounds passed to parse_int make this narrowing lossless.
    value = (int32_t)v;
    return true;
}

bool parse_list(const std::string &text, int64_t lo, int64_t hi, std::vector<int64_t> &values,
                std::string *error)
{
    const char *blanks = " \t";
    // One comma anywhere makes commas the only separators: "1 2,3" gives the items "1 2" and "3",
    // and the first goes to parse_int whole.
    bool commas = text.find(',') != std::string::npos;
    std::vector<std::string> items;
    if (commas) {
        // "1, 2,3": every item between two commas must be there.
        size_t from = 0;
        for (;;) {
            size_t comma = text.find(',', from);
            std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            size_t first = item.find_first_not_of(blanks);
            item = first == std::string::npos ? "" : item.substr(first, item.find_last_not_of(blanks) - first + 1);
            // items holds the ones accepted so far, so "1,,3" reports item 2, and so does the
            // trailing comma in "1,".
            if (item.empty()) {
                *error = "item " + std::to_string(items.size() + 1) + " of '" + text + "' is empty";
                return false;
            }
            items.push_back(item);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    } else {
        // "1 2  3": blanks alone separate; no text at all is no item.
        size_t at = text.find_first_not_of(blanks);
        while (at != std::string::npos) {
            size_t end = text.find_first_of(blanks, at);
            items.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? end : text.find_first_not_of(blanks, end);
        }
    }
    // Collected apart from values, so a bad item leaves the caller's list as it was. Text without
    // items replaces that list with an empty one.
    std::vector<int64_t> read;
    for (const std::string &item : items) {
        int64_t v;
        if (!parse_int(item, lo, hi, v, error))
            return false;
        read.push_back(v);
    }
    values = read;
    return true;
}

} // namespace kobctl
