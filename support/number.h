// Reading integers from text: the one parser behind kobctl's arguments, the
// simulator's options and its bus file, so that all three read "010" as ten
// and "0x10" as sixteen.
#ifndef KOB_SUPPORT_NUMBER_H
#define KOB_SUPPORT_NUMBER_H

#include <stdint.h>

#include <string_view>

namespace kobsupport {

enum class number_error {
    none,           // value holds the number
    not_a_number,   // the text is not an integer at all
    out_of_range,   // an integer, but outside [lo, hi] (however many digits)
};

// Reads the whole text as one integer within [lo, hi]: an optional sign ('+'
// or '-'), then decimal digits, or "0x" / "0X" and hexadecimal digits. A
// leading zero is still decimal. Empty text, blanks, a second sign, a prefix
// without digits and anything after the digits are not_a_number. On any error
// value is left as it was.
number_error parse_integer(std::string_view text, int64_t lo, int64_t hi, int64_t &value);

// The same for a 32-bit destination: [lo, hi] must lie within int32_t.
number_error parse_integer(std::string_view text, int32_t lo, int32_t hi, int32_t &value);

}  // namespace kobsupport

#endif
