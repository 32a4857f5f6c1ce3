// Rows of cells, flowing buttons and fitted columns: where the pages put
// their controls.
#include <gtest/gtest.h>

#include "layout.h"

using namespace kobpanel;

TEST(LayRow, FixedCellsKeepTheirWidthAndGrowingOnesShareTheRest)
{
    struct row {
        const char *what;
        int x, width;
        std::vector<cell> cells;
        std::vector<span> expected;
    };
    const row rows[] = {
        {"fixed cells side by side", 10, 300, {fixed(50), fixed(60)}, {{10, 50}, {66, 60}}},
        {"one grows to the right edge", 10, 300, {fixed(50), growing(20), fixed(40)},
         {{10, 50}, {66, 198}, {270, 40}}},
        {"two share by their weights", 0, 312, {growing(0, 1), fixed(0), growing(0, 2)},
         {{0, 100}, {106, 0}, {112, 200}}},
        {"shares add up exactly", 0, 100, {growing(0), growing(0), growing(0)}, {{0, 29}, {35, 29}, {70, 30}}},
        {"too narrow: a growing cell keeps its minimum and the row runs past", 0, 100,
         {fixed(80), growing(40), fixed(30)}, {{0, 80}, {86, 40}, {132, 30}}},
        {"no cells", 0, 100, {}, {}},
    };
    for (const row &r : rows)
        EXPECT_EQ(lay_row(r.x, r.width, r.cells, 6), r.expected) << r.what;
}

TEST(LayFlow, ItemsWrapWhenALineIsFull)
{
    // 3 x 60 with gaps of 6 is 192: two fit in 130, the third wraps.
    flow_result f = lay_flow(5, 130, {60, 60, 60}, 6);
    EXPECT_EQ(f.spans, (std::vector<span>{{5, 60}, {71, 60}, {5, 60}}));
    EXPECT_EQ(f.line, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(f.lines, 2);
    // An item as wide as the line exactly still fits; one wider gets a line
    // of its own instead of an empty line before it.
    EXPECT_EQ(lay_flow(0, 100, {100, 10}, 6).line, (std::vector<int>{0, 1}));
    f = lay_flow(0, 100, {150, 20, 20}, 6);
    EXPECT_EQ(f.line, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(f.spans[0], (span{0, 150}));
    EXPECT_EQ(lay_flow(0, 100, {}, 6).lines, 0);
}

TEST(FitColumns, EachColumnFitsItsWidestTextAndTheLastTakesTheRest)
{
    // Header row first: "Address" is wider than every address.
    std::vector<std::vector<int>> widths = {{50, 40, 60}, {10, 45, 200}, {12, 30}};
    EXPECT_EQ(fit_columns(widths, 12, 400), (std::vector<int>{62, 57, 281}));
    // Narrower than the texts: the last keeps its own width, the list scrolls.
    EXPECT_EQ(fit_columns(widths, 12, 100), (std::vector<int>{62, 57, 212}));
    EXPECT_TRUE(fit_columns({}, 12, 100).empty());
}
