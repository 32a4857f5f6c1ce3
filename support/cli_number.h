// Whole numbers on a CLI11 command line, read by the one integer parser of
// the project (number.h: "010" is ten, "0x10" sixteen) and handed on to
// CLI11 in decimal. A bad value is refused by name in the parser's own words
// (describe: "--calls: '0' is out of range 1..2147483647"; CLI11 puts the
// option's name first). Needs CLI11 on the include path.
#ifndef KOB_SUPPORT_CLI_NUMBER_H
#define KOB_SUPPORT_CLI_NUMBER_H

#include <stdint.h>

#include <string>
#include <CLI/CLI.hpp>

#include "number.h"

namespace kobsupport {

// A whole number from lo to hi.
inline CLI::Validator whole_in(int64_t lo, int64_t hi)
{
    return CLI::Validator(
        [lo, hi](std::string &text) -> std::string {
            int64_t value = 0;
            number_error error = parse_integer(text, lo, hi, value);
            if (error != number_error::none)
                return describe(error, text, lo, hi);
            text = std::to_string(value);
            return std::string();
        },
        std::to_string(lo) + ".." + std::to_string(hi));
}

// Any 32-bit whole number.
inline CLI::Validator whole32()
{
    return whole_in(INT32_MIN, INT32_MAX).description("");
}

}  // namespace kobsupport

#endif
