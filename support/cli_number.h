// Whole numbers on a CLI11 command line, read by the one integer parser of
// the project (number.h: "010" is ten, "0x10" sixteen) and handed on to
// CLI11 in decimal. A bad value is refused by name, saying whether it is not
// a number or out of range. Needs CLI11 on the include path.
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
            switch (parse_integer(text, lo, hi, value)) {
            case number_error::none:
                text = std::to_string(value);
                return std::string();
            case number_error::out_of_range:
                return text + " is not from " + std::to_string(lo) + " to " + std::to_string(hi);
            case number_error::not_a_number:
                break;
            }
            return text + " is not a whole number";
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
