// The closest known name (suggest.h).
#include "suggest.h"

#include <ctype.h>

#include <algorithm>

namespace kob {

size_t edit_distance(const std::string &a, const std::string &b)
{
    // One row serves for the whole table: row[j] holds the edits from the part of a handled so far
    // to the first j characters of b. That is why diagonal has to carry the old value above left
    // past the overwriting of row[j].
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            bool same = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string closest_word(const std::string &word, const std::vector<std::string> &candidates)
{
    std::string best;
    // Starts one above the limit, so the strict comparison below both applies the limit and keeps
    // the first of equals: 5 characters allow 2 edits, 12 allow 3.
    size_t best_distance = std::max<size_t>(2, word.size() / 4) + 1;
    for (const std::string &c : candidates) {
        size_t d = edit_distance(word, c);
        if (d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    return best;
}

std::string did_you_mean(const std::string &word, const std::vector<std::string> &candidates)
{
    std::string near = closest_word(word, candidates);
    return near.empty() ? near : " (did you mean " + near + "?)";
}

} // namespace kob
