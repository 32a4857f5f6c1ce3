// The plot's data: which series a reading makes, the time window, the
// scales, and the pixels drawn.
#include <gtest/gtest.h>

#include <math.h>

#include "plot.h"

using namespace kobpanel;

namespace {

value_cell cell(const char *name, int channel, int32_t value, int32_t status = 0, bool read = true)
{
    value_cell v;
    v.name = name;
    v.channel = channel;
    v.value = value;
    v.status = status;
    v.read = read;
    return v;
}

plot_series series(std::initializer_list<plot_point> points)
{
    plot_series s;
    s.name = "s";
    s.points = points;
    return s;
}

} // namespace

TEST(PlotData, OneSeriesPerPositionOrChannelNamedAsTheLegendShowsIt)
{
    device_report q4, lx9, nq7, p6;
    q4.family = kob::FAMILY_Q4;
    lx9.family = kob::FAMILY_LX9;
    nq7.family = kob::FAMILY_NQ7;
    p6.family = kob::FAMILY_P6;
    // Cells on channel -1 are expected to plot under their own name, while cells with a channel
    // number become "ch 0", "ch 1" and so on. The mode cell must make no series.
    q4.values = {cell("position", -1, 5), cell("mode", -1, 1)};
    lx9.values = {cell("position1", -1, 1), cell("position2", -1, 2, 258), cell("input", -1, 3)};
    // Five cells, three series: channel 2 was not read, and the cmr cell shares channel 0 with a
    // position without being one.
    nq7.values = {cell("position", 0, 10), cell("position", 1, 11), cell("position", 2, 12, 0, false),
                  cell("position", 3, 13), cell("cmr", 0, 1)};
    p6.values = {cell("input", -1, 3)};
    plot_sample a = plot_samples(q4), b = plot_samples(lx9), c = plot_samples(nq7);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], (std::pair<std::string, double>("position", 5)));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].first, "position1");
    EXPECT_EQ(b[1].first, "position2");
    // NAN never equals itself, so gaps have to be tested with isnan; EXPECT_EQ would fail even on
    // the right result.
    EXPECT_TRUE(isnan(b[1].second)) << "a failed reading is a gap";
    ASSERT_EQ(c.size(), 3u) << "a channel not read in this pass is left out";
    EXPECT_EQ(c[0], (std::pair<std::string, double>("ch 0", 10)));
    EXPECT_EQ(c[2], (std::pair<std::string, double>("ch 3", 13)));
    EXPECT_EQ(b.size(), 2u) << "an LX9's input is not plotted: it has positions";

    // A P6 has no positions: its eight input bits, 0x03 = bits 0 and 1.
    plot_sample bits = plot_samples(p6);
    ASSERT_EQ(bits.size(), 8u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(bits[i].first, "bit " + std::to_string(i));
        EXPECT_EQ(bits[i].second, i < 2 ? 1 : 0) << "bit " << i;
    }
    p6.values = {cell("input", -1, 0x80)};
    EXPECT_EQ(plot_samples(p6)[7].second, 1) << "the top bit of a byte";
    // The value 0 alone would decode to eight valid zero bits. The nonzero status must win over
    // it, or a failed reading would look like inputs that are off.
    p6.values = {cell("input", -1, 0, 258)};
    bits = plot_samples(p6);
    ASSERT_EQ(bits.size(), 8u);
    EXPECT_TRUE(isnan(bits[0].second) && isnan(bits[7].second)) << "a failed reading is a gap in every lane";
    EXPECT_TRUE(plots_input_bits(kob::FAMILY_P6));
    EXPECT_FALSE(plots_input_bits(kob::FAMILY_LX9));

    plot_data d;
    // This holds ch 0, ch 1 and ch 3, so the ch 2 added next is the fourth series, at index 3,
    // although its number would sort before ch 3.
    d.add(0, c);
    d.add(100, {{"ch 2", 1}, {"ch 0", 2}});
    ASSERT_EQ(d.series().size(), 4u);
    EXPECT_EQ(d.series()[3].name, "ch 2") << "series keep the order they first came in";
    EXPECT_EQ(d.series()[0].points.size(), 2u);
    d.add(50, {{"ch 0", 9}});
    EXPECT_EQ(d.series()[0].points.size(), 2u) << "a point older than the last one is dropped";
    // The gap reaches series that had no point at 100 as well: ch 1 and ch 3 go straight from
    // their point at 0 to this NAN.
    d.add_gap(200);
    for (const plot_series &s : d.series())
        EXPECT_TRUE(isnan(s.points.back().value));
}

TEST(PlotData, TheWindowKeepsTheLastPointBeforeItsStart)
{
    plot_data d(30000);
    for (int t = 0; t <= 60000; t += 10000)
        d.add(t, {{"position", (double)t}});
    // 40000, 50000 and 60000 lie inside. 30000 stays too, because the line from it to 40000
    // crosses the left edge. Pruning again at the same time must drop nothing more.
    d.prune(65000);   // the window starts at 35000
    const auto &p = d.series()[0].points;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p.front().t_ms, 30000);
    EXPECT_EQ(p.back().t_ms, 60000);
    d.prune(65000);
    EXPECT_EQ(d.series()[0].points.size(), 4u);
}

TEST(PlotAxes, ValueScaleOverTheWindowInNiceSteps)
{
    plot_data d(30000);
    d.add(0, {{"a", -5000}});           // before the window, its line does not reach it
    d.add(1000, {{"a", -4000}});        // the last point before the window: its line enters it
    d.add(20000, {{"a", 130}, {"b", 980}});
    d.add(25000, {{"a", NAN}, {"b", 1003}});
    d.add(40000, {{"a", 1e6}});         // after now: not yet
    // The values that count run from -4000 to 1003, a range of 5003, which gives steps of 1000.
    // Both ends then move out to a step beyond the data: -4000 already lies on one, so the bottom
    // goes to -5000, and 1003 goes up to 2000.
    axis a = value_axis(d, 31500);      // the window is 1500..31500
    EXPECT_EQ(a.step, 1000);
    EXPECT_EQ(a.lo, -5000) << "the lowest value, -4000, gets room below it";
    EXPECT_EQ(a.hi, 2000);
    EXPECT_EQ(a.ticks, (std::vector<double>{-5000, -4000, -3000, -2000, -1000, 0, 1000, 2000}));

    axis flat;
    plot_data f;
    f.add(0, {{"a", 7}});
    // A single value has a range of zero, yet the axis needs some height to place it. The scale
    // has to open at least 2 to each side of 7.
    flat = value_axis(f, 100);
    EXPECT_LE(flat.lo, 5);
    EXPECT_GE(flat.hi, 9);
    EXPECT_EQ(flat.step, 1);

    // With no data there is no range to work from, so the axis falls back to -1..1 and can still
    // be drawn.
    axis none = value_axis(plot_data(), 0);
    EXPECT_EQ(none.lo, -1);
    EXPECT_EQ(none.hi, 1);

    EXPECT_EQ(nice_step(1, 5, 1), 1) << "counts: no step below 1";
    EXPECT_EQ(nice_step(100, 5, 1), 20);
    // The arguments are the range, the wanted number of steps and the smallest step. 700 / 5 is
    // 140, which becomes 100, so a scale can get more than five steps; likewise 3000 / 5 is 600
    // and becomes 500.
    EXPECT_EQ(nice_step(700, 5, 1), 100);
    EXPECT_EQ(nice_step(1000, 5, 1), 200);
    EXPECT_EQ(nice_step(3000, 5, 1), 500);
    EXPECT_EQ(nice_step(0, 5, 1), 1);
}

TEST(PlotAxes, AValueAtAStepIsNotDrawnOnTheFrame)
{
    // Values that end on steps of the scale, as the NQ7's in the picture
    // (-1500..2500): without headroom the top one ran along the frame.
    struct row {
        double lo, hi;
    };
    const row rows[] = {{-1500, 2500}, {0, 1000}, {-200, 0}, {10, 12}, {5, 5}, {0, 1}};
    // The right and bottom edges are exclusive, so the rows run from 0 to 100. The checks below
    // want the top value on row 2 or lower and the bottom value on row 98 or higher up.
    plot_rect r{0, 0, 201, 101};
    for (const row &w : rows) {
        plot_data d;
        d.add(0, {{"a", w.lo}, {"b", w.hi}});
        axis a = value_axis(d, 100);
        SCOPED_TRACE(std::to_string(w.lo) + ".." + std::to_string(w.hi));
        EXPECT_LT(a.lo, w.lo);
        EXPECT_GT(a.hi, w.hi);
        EXPECT_GT(y_of(w.hi, a, r), r.top + 1) << "the top line is inside the frame";
        EXPECT_LT(y_of(w.lo, a, r), r.bottom - 2) << "the bottom line too";
    }
}

TEST(PlotAxes, BitsGetALaneEachLabelledByName)
{
    plot_data d;
    // This flag changes what value_axis and series_offset return: names in place of numbers as
    // labels, and a shift for each series.
    d.set_lanes(true);
    d.add(0, {{"bit 0", 1}, {"bit 1", 0}, {"bit 2", 1}});
    axis a = value_axis(d, 100);
    EXPECT_EQ(a.labels, (std::vector<std::string>{"bit 0", "bit 1", "bit 2"}));
    ASSERT_EQ(a.ticks.size(), 3u);
    plot_rect r{0, 0, 101, 301};
    // Lane i holds its 0 and its 1 above lane i - 1's, and they never touch.
    int last_top = r.bottom;
    // The loop climbs from the bottom lane. Pixel rows count downwards, so "above" means a smaller
    // y, and each lane's 1 becomes the limit that the next lane's 0 must stay above.
    for (size_t i = 0; i < 3; i++) {
        double off = series_offset(d, i);
        int y0 = y_of(0 + off, a, r), y1 = y_of(1 + off, a, r);
        EXPECT_LT(y1, y0) << "1 above 0 in lane " << i;
        EXPECT_LT(y0, last_top) << "lane " << i << " above the one below";
        EXPECT_GT(y1, r.top) << "inside the frame";
        EXPECT_LT(y0, r.bottom - 1);
        // The tick has to fall strictly between the lane's 0 and 1, so that the name stands beside
        // the lane and not on one of its two levels.
        int label_y = y_of(a.ticks[i], a, r);
        EXPECT_TRUE(label_y < y0 && label_y > y1) << "the label sits in its lane";
        last_top = y1;
    }
    EXPECT_EQ(series_offset(plot_data(), 2), 0) << "positions are drawn at their values";
}

TEST(PlotAxes, TimeAxisInSecondsBeforeNow)
{
    // The window goes in as milliseconds, but the axis is in seconds counted back from now, so
    // 30000 gives -30..0.
    axis t = time_axis(30000);
    EXPECT_EQ(t.lo, -30);
    EXPECT_EQ(t.hi, 0);
    EXPECT_EQ(t.ticks, (std::vector<double>{-30, -25, -20, -15, -10, -5, 0}));
    EXPECT_EQ(time_axis(120000).ticks.front(), -120);
    EXPECT_EQ(time_axis(120000).step, 20);
    EXPECT_EQ(time_label(0), "now");
    EXPECT_EQ(time_label(-25), "-25 s");
    struct row {
        double v, step;
        const char *label;
    };
    // The step matters as well as the value. 25000 in steps of 5000 shortens to 25k, but 12000 in
    // steps of 100 stays in full, since its neighbour 12100 is no whole number of thousands. Zero
    // gets no suffix.
    const row rows[] = {{1500, 500, "1500"}, {-20, 10, "-20"}, {25000, 5000, "25k"}, {1500000, 500000, "1.5M"},
                        {12000, 100, "12000"}, {0, 1000, "0"}};
    for (const row &r : rows)
        EXPECT_EQ(tick_label(r.v, r.step), r.label);
}

TEST(PlotPixels, TheWindowFillsTheRectangle)
{
    plot_rect r{10, 20, 111, 71};   // 101 x 51 pixels
    // Now lands on the last column, 110, as the right edge 111 is exclusive. The window's start,
    // 5000 - 30000 = -25000, lands on column 10, and its middle on 10 + 50 = 60.
    EXPECT_EQ(x_of(5000, 5000, 30000, r), 110);
    EXPECT_EQ(x_of(-25000, 5000, 30000, r), 10);
    EXPECT_EQ(x_of(-10000, 5000, 30000, r), 60);
    axis a;
    a.lo = -100;
    a.hi = 100;
    // The y axis is turned over: the lowest value takes the bottom row, 71 - 1 = 70, and the
    // highest takes the top row, 20.
    EXPECT_EQ(y_of(-100, a, r), 70);
    EXPECT_EQ(y_of(100, a, r), 20);
    EXPECT_EQ(y_of(0, a, r), 45);
}

TEST(PlotPixels, LinesBreakAtGapsAndAreCutAtTheLeftEdge)
{
    plot_rect r{0, 0, 101, 101};
    axis a;
    a.lo = 0;
    a.hi = 100;
    // Window 0..100 ms at now = 100: the first point lies before it, halfway
    // to the second; the gap splits the rest; the last is after now.
    plot_series s = series({{-50, 0}, {50, 100}, {60, NAN}, {70, 40}, {80, 50}, {90, NAN}, {95, 10}, {150, 99}});
    // Window and scale both span 100 units over 101 pixels, so time t falls on x = t and value v
    // on y = 100 - v. The line from (-50, 0) to (50, 100) has the value 50 at time 0, where it is
    // cut.
    auto lines = polylines(s, 100, 100, a, r);
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0][0].x, 0);
    EXPECT_EQ(lines[0][0].y, 100 - 50) << "cut where the line crosses the left edge";
    EXPECT_EQ(lines[0][1].x, 50);
    EXPECT_EQ(lines[0][1].y, 0);
    EXPECT_EQ(lines[1].size(), 2u);
    // The reading at 95 is kept as a line of one pixel, and it must not be joined to the point at
    // 150.
    ASSERT_EQ(lines[2].size(), 1u) << "one reading between a gap and now";
    EXPECT_EQ(lines[2][0].x, 95);

    // A point before the window whose next point is a gap draws nothing.
    EXPECT_TRUE(polylines(series({{-50, 1}, {-10, NAN}, {10, NAN}}), 100, 100, a, r).empty());
}

TEST(PlotPixels, BitsAreDrawnAsStepsInTheirLane)
{
    plot_rect r{0, 0, 101, 101};
    axis a;
    a.lo = 0;
    a.hi = 100;
    // 0 until 40, then 1: the line holds 0 up to x 40, rises there, holds 1;
    // the point before the window holds its value to the left edge.
    plot_series s = series({{-20, 0}, {20, 0}, {40, 1}, {80, 1}});
    // The 10 is the lane's offset, added to each value, and true asks for steps. A 0 is drawn at y
    // = 100 - 10 = 90 and a 1 at 89.
    auto lines = polylines(s, 100, 100, a, r, 10, true);
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::pair<int, int>> xy;
    for (const pixel &p : lines[0])
        xy.push_back({p.x, p.y});
    // Four points give five pixels: the change at 40 adds a corner, (40, 90), before the rise to
    // (40, 89). From 40 to 80 the value stays the same, so no corner is added.
    EXPECT_EQ(xy, (std::vector<std::pair<int, int>>{{0, 90}, {20, 90}, {40, 90}, {40, 89}, {80, 89}}));
}

TEST(PlotSeries, EqualTracesAreFoundSoThatTheLegendCanSaySo)
{
    plot_data d;
    for (int t = 0; t < 5; t++)
        d.add(t * 100, {{"position1", 0}, {"position2", 0}, {"other", (double)t}});
    // Each entry is the index of an earlier series that covers this one, or -1. The series "other"
    // starts at 0 like position1 but then parts from it, and one shared point is not enough.
    EXPECT_EQ(hidden_by(d, 500), (std::vector<int>{-1, 0, -1}));
    // Once they part within the window, both show on their own.
    d.add(500, {{"position1", 0}, {"position2", 7}, {"other", 0}});
    EXPECT_EQ(hidden_by(d, 600), (std::vector<int>{-1, -1, -1}));
    // ... and when the difference has left the window, they are one line again.
    plot_data w(1000);
    w.add(0, {{"a", 1}, {"b", 2}});
    for (int t = 1; t <= 30; t++)
        w.add(t * 100, {{"a", 5}, {"b", 5}});
    // At 1000 the window still reaches back to time 0, where a and b differ. At 2500 it starts at
    // 1500 and only the equal values count.
    EXPECT_EQ(hidden_by(w, 1000), (std::vector<int>{-1, -1}));
    EXPECT_EQ(hidden_by(w, 2500), (std::vector<int>{-1, 0}));
    // The answer must be the same whether or not the old, differing point is still stored.
    w.prune(2500);
    EXPECT_EQ(hidden_by(w, 2500), (std::vector<int>{-1, 0}));
    // Gaps in the same places are equal too; in different places, not.
    plot_data g;
    g.add(0, {{"a", 1}, {"b", 1}});
    // Both series get a NAN at 100. A plain comparison would call two NANs different, so matching
    // gaps need a test of their own.
    g.add_gap(100);
    EXPECT_EQ(hidden_by(g, 200), (std::vector<int>{-1, 0}));
    g.add(200, {{"a", 1}, {"b", NAN}});
    EXPECT_EQ(hidden_by(g, 300), (std::vector<int>{-1, -1}));
    plot_data bits;
    bits.set_lanes(true);
    bits.add(0, {{"bit 0", 0}, {"bit 1", 0}});
    EXPECT_EQ(hidden_by(bits, 100), (std::vector<int>{-1, -1})) << "lanes never hide each other";
}

TEST(PlotSeries, EachDeviceKeepsItsHistoryWhileAnotherIsRead)
{
    plot_histories h(30000);
    // This reference is used again after another device's history has been created, so adding
    // histories must not move the existing ones.
    plot_data &q4 = h.of(2, kob::FAMILY_Q4);
    q4.add(0, {{"position", 1}});
    q4.add(100, {{"position", 2}});
    // Leaving puts a gap at 150 into the history. It has to be later than the last reading, at
    // 100, as older points are dropped. Without it a line would join the readings at 100 and 400.
    h.leave(2, kob::FAMILY_Q4, 150);          // the NQ7 at 5 is selected
    h.of(5, kob::FAMILY_NQ7).add(200, {{"ch 0", 9}});
    plot_data &again = h.of(2, kob::FAMILY_Q4);  // and the Q4 again
    EXPECT_EQ(&again, &q4) << "the same history, where the plot window holds it";
    ASSERT_EQ(again.series().size(), 1u);
    ASSERT_EQ(again.series()[0].points.size(), 3u);
    EXPECT_TRUE(isnan(again.series()[0].points[2].value)) << "a break where it was not read";
    again.add(400, {{"position", 3}});
    EXPECT_EQ(h.of(5, kob::FAMILY_NQ7).series()[0].points.size(), 1u);

    // Another family at the same address is another device.
    EXPECT_TRUE(h.of(2, kob::FAMILY_P6).series().empty());
    EXPECT_TRUE(h.of(2, kob::FAMILY_P6).lanes()) << "a P6's history plots bits";
    EXPECT_FALSE(h.of(2, kob::FAMILY_Q4).lanes());
    // The three are the Q4 at 2, the NQ7 at 5 and the P6 at 2. Asking for the P6 with of() was
    // enough to create its history.
    EXPECT_EQ(h.size(), 3u);

    // Pruning keeps every history to its window.
    h.prune(100000);
    // The window now starts at 70000, after every point. The series keeps its last one, from 400,
    // and the history itself stays, so the pointer checked next still holds.
    EXPECT_EQ(h.of(2, kob::FAMILY_Q4).series()[0].points.size(), 1u);
    EXPECT_EQ(&h.of(2, kob::FAMILY_Q4), &q4);
    h.leave(9, kob::FAMILY_Q4, 0);
    EXPECT_EQ(h.size(), 3u) << "leaving a device never read makes no history";
}

TEST(PlotSeries, TheSummarySaysWhatIsDrawn)
{
    plot_data d(1000);
    EXPECT_EQ(plot_summary(d, 0), "no readings");
    d.add(0, {{"position", 5}});
    d.add(500, {{"position", 1234}, {"ch 1", NAN}});
    d.add(600, {{"position", 1300}});
    // A NAN is not counted as a point, so ch 1 is listed with 0 points and has no last value to
    // show.
    EXPECT_EQ(plot_summary(d, 700), "position: 3 points, last 1300; ch 1: 0 points");
    // The window is 550..1550. The reading at 600 is inside, and the one at 500 counts too, as the
    // last before the start whose line enters the window; the one at 0 does not.
    EXPECT_EQ(plot_summary(d, 1550), "position: 2 points, last 1300; ch 1: 0 points") << "the window moved on";
    plot_data same;
    same.add(0, {{"position1", 4}, {"position2", 4}});
    // One reading takes the singular "point", and the covered series names the one it lies on.
    EXPECT_EQ(plot_summary(same, 100), "position1: 1 point, last 4; position2: 1 point, last 4, on position1");
}
