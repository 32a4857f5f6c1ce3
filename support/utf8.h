// The one check of UTF-8 text for the programs around the library: kobctl's
// JSON output and the simulator's control requests both take a text as
// UTF-8 only when it passes it.
#ifndef KOB_SUPPORT_UTF8_H
#define KOB_SUPPORT_UTF8_H

#include <string_view>

namespace kob {

// Is text well-formed UTF-8? Strict: a sequence must be the shortest form of
// its code point (no C0/C1 or E0 80../F0 80.. overlongs), no surrogate
// (U+D800..U+DFFF), nothing past U+10FFFF, no lone or missing continuation
// bytes. Any byte below 0x80, NUL and control characters included, is text.
bool valid_utf8(std::string_view text);

} // namespace kob

#endif
