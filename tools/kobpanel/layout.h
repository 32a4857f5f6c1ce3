// Where the controls of a page go: rows of cells laid out left to right,
// and buttons that flow onto the next line when a line is full. Plain C++
// over pixel numbers, so that the arithmetic has unit tests; the pages
// (controls.h) move their windows to what this computes.
#ifndef KOBPANEL_LAYOUT_H
#define KOBPANEL_LAYOUT_H

#include <vector>

namespace kobpanel {

// One cell of a row: `width` pixels, or, when grow is above 0, a share of
// what the fixed cells leave (in proportion to grow), never less than
// min_width. A row that is too narrow for its cells runs past its right
// edge rather than squeezing a cell below its width.
struct cell {
    int width = 0;
    int grow = 0;
    int min_width = 0;
};

inline cell fixed(int width) { return cell{width, 0, 0}; }
inline cell growing(int min_width, int grow = 1) { return cell{0, grow, min_width}; }

struct span {
    int x = 0, width = 0;
    bool operator==(const span &o) const { return x == o.x && width == o.width; }
};

// The cells of a row from x, within width, gap pixels apart.
std::vector<span> lay_row(int x, int width, const std::vector<cell> &cells, int gap);

// Items of the given widths from x within width, gap apart, starting a new
// line when the next item would pass the right edge (an item wider than the
// whole line gets a line of its own). line[i] is item i's line, 0 first.
struct flow_result {
    std::vector<span> spans;
    std::vector<int> line;
    int lines = 0;
};
flow_result lay_flow(int x, int width, const std::vector<int> &widths, int gap);

// The widths that make columns fit their texts: column i as wide as its
// widest text (header included) plus padding; the last column takes what is
// left of total when that is more. text_widths[row][column], row 0 the
// header.
std::vector<int> fit_columns(const std::vector<std::vector<int>> &text_widths, int padding, int total);

} // namespace kobpanel

#endif
