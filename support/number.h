// Reading integers from text: the one parser behind every number a user
// types into the programs around the library (kobctl's arguments, the
// panel's fields, the simulator's options, control commands and bus file,
// kobbench's and kobstress's options), so that all of them read "010" as ten
// and "0x10" as sixteen, and word a refusal the same way.
#ifndef KOB_SUPPORT_NUMBER_H
#define KOB_SUPPORT_NUMBER_H

#include <stdint.h>

#include <string>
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

// The words for what parse_integer said of text with [lo, hi], for the user
// who typed it; the caller puts the number's name before them ("--count: ",
// "position: "):
//   not_a_number  "'1.5' is not a whole number (decimal, or hex with 0x)"
//   out_of_range  "'300' is out of range 1..254"
//   none          "" (nothing is wrong)
std::string describe(number_error error, std::string_view text, int64_t lo, int64_t hi);

}  // namespace kobsupport

#endif
