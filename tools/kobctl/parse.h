// kobctl argument parsing: numbers and lists, with messages that say
// which argument was wrong and why.
#ifndef KOBCTL_PARSE_H
#define KOBCTL_PARSE_H

#include <stdint.h>
#include <string>
#include <vector>

namespace kobctl {

// Decimal, 0x hexadecimal, optional sign; the whole text must be a value
// within [lo, hi]. On failure returns false and says why in *error (the
// parser's words: kobsupport::describe).
bool parse_int(const std::string &text, int64_t lo, int64_t hi, int64_t &value, std::string *error);
bool parse_int32(const std::string &text, int32_t &value, std::string *error);
// A list of values, each within [lo, hi]: separated by commas ("0x10, 2";
// no item may be empty) or, without a comma, by blanks ("16 2"). A text
// without any value is an empty list.
bool parse_list(const std::string &text, int64_t lo, int64_t hi, std::vector<int64_t> &values,
                std::string *error);

} // namespace kobctl

#endif
