// Rows of cells (layout.h).
#include "layout.h"

#include <algorithm>

namespace kobpanel {

// Turns widths into positions by plain arithmetic. The three functions share no state and do not
// call one another, so a caller can run them again at every resize. lay_row and lay_flow move a
// cursor to the right, while fit_columns takes the maximum over the rows.
std::vector<span> lay_row(int x, int width, const std::vector<cell> &cells, int gap)
{
    int fixed_total = 0, grow_total = 0;
    for (const cell &c : cells) {
        if (c.grow > 0)
            grow_total += c.grow;
        else
            fixed_total += c.width;
    }
    if (!cells.empty())
        fixed_total += gap * ((int)cells.size() - 1);
    int left = std::max(width - fixed_total, 0);
    std::vector<span> spans;
    int shared = 0, grow_seen = 0;
    for (const cell &c : cells) {
        int w = c.width;
        if (c.grow > 0) {
            // Each share rounded so that the shares add up to what is left.
            grow_seen += c.grow;
            // The running total is rounded, not each share: left 100 over three cells of grow 1
            // gives upto 33, 66, 100 and widths 33, 33, 34. A cell held at min_width leaves shared
            // as it was computed, so later cells keep their shares.
            int upto = (int)((long long)left * grow_seen / grow_total);
            w = std::max(upto - shared, c.min_width);
            shared = upto;
        }
        spans.push_back(span{x, w});
        x += w + gap;
    }
    return spans;
}

flow_result lay_flow(int x, int width, const std::vector<int> &widths, int gap)
{
    flow_result r;
    int at = x;
    int line = 0;
    bool line_empty = true;
    for (int w : widths) {
        // With x 0, width 100 and gap 10, widths 60 and 50 wrap, since 70 + 50 passes 100.
        if (!line_empty && at + w > x + width) {
            line++;
            at = x;
            line_empty = true;
        }
        r.spans.push_back(span{at, w});
        r.line.push_back(line);
        at += w + gap;
        line_empty = false;
    }
    r.lines = widths.empty() ? 0 : line + 1;
    return r;
}

std::vector<int> fit_columns(const std::vector<std::vector<int>> &text_widths, int padding, int total)
{
    std::vector<int> columns;
    for (const std::vector<int> &row : text_widths)
        for (size_t i = 0; i < row.size(); i++) {
            if (columns.size() <= i)
                columns.resize(i + 1, 0);
            columns[i] = std::max(columns[i], row[i] + padding);
        }
    if (!columns.empty()) {
        int used = 0;
        for (size_t i = 0; i + 1 < columns.size(); i++)
            used += columns[i];
        columns.back() = std::max(columns.back(), total - used);
    }
    return columns;
}

} // namespace kobpanel
