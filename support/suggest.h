// The one "did you mean" of the programs around the library: the known
// name closest to a misspelt one, for commands, options and the
// simulator's control words alike.
#ifndef KOB_SUPPORT_SUGGEST_H
#define KOB_SUPPORT_SUGGEST_H

#include <stddef.h>

#include <string>
#include <vector>

namespace kob {

// Edits (insert, delete, replace one character) from a to b, without
// regard to case.
size_t edit_distance(const std::string &a, const std::string &b);
// The candidate closest to word, "" when none is close: within a quarter
// of the word's length in edits, and at least two. The first of equally
// close ones.
std::string closest_word(const std::string &word, const std::vector<std::string> &candidates);
// " (did you mean NAME?)" for closest_word's answer, "" when it has none.
std::string did_you_mean(const std::string &word, const std::vector<std::string> &candidates);

} // namespace kob

#endif
