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
    q4.values = {cell("position", -1, 5), cell("mode", -1, 1)};
    lx9.values = {cell("position1", -1, 1), cell("position2", -1, 2, 258), cell("input", -1, 3)};
    nq7.values = {cell("position", 0, 10), cell("position", 1, 11), cell("position", 2, 12, 0, false),
                  cell("position", 3, 13), cell("cmr", 0, 1)};
    p6.values = {cell("input", -1, 3)};
    plot_sample a = position_samples(q4), b = position_samples(lx9), c = position_samples(nq7);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], (std::pair<std::string, double>("position", 5)));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].first, "position1");
    EXPECT_EQ(b[1].first, "position2");
    EXPECT_TRUE(isnan(b[1].second)) << "a failed reading is a gap";
    ASSERT_EQ(c.size(), 3u) << "a channel not read in this pass is left out";
    EXPECT_EQ(c[0], (std::pair<std::string, double>("ch 0", 10)));
    EXPECT_EQ(c[2], (std::pair<std::string, double>("ch 3", 13)));
    EXPECT_TRUE(position_samples(p6).empty());

    plot_data d;
    d.add(0, c);
    d.add(100, {{"ch 2", 1}, {"ch 0", 2}});
    ASSERT_EQ(d.series().size(), 4u);
    EXPECT_EQ(d.series()[3].name, "ch 2") << "series keep the order they first came in";
    EXPECT_EQ(d.series()[0].points.size(), 2u);
    d.add(50, {{"ch 0", 9}});
    EXPECT_EQ(d.series()[0].points.size(), 2u) << "a point older than the last one is dropped";
    d.add_gap(200);
    for (const plot_series &s : d.series())
        EXPECT_TRUE(isnan(s.points.back().value));
}

TEST(PlotData, TheWindowKeepsTheLastPointBeforeItsStart)
{
    plot_data d(30000);
    for (int t = 0; t <= 60000; t += 10000)
        d.add(t, {{"position", (double)t}});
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
    axis a = value_axis(d, 31500);      // the window is 1500..31500
    EXPECT_EQ(a.step, 1000);
    EXPECT_EQ(a.lo, -4000);
    EXPECT_EQ(a.hi, 2000);
    EXPECT_EQ(a.ticks, (std::vector<double>{-4000, -3000, -2000, -1000, 0, 1000, 2000}));

    axis flat;
    plot_data f;
    f.add(0, {{"a", 7}});
    flat = value_axis(f, 100);
    EXPECT_LE(flat.lo, 5);
    EXPECT_GE(flat.hi, 9);
    EXPECT_EQ(flat.step, 1);

    axis none = value_axis(plot_data(), 0);
    EXPECT_EQ(none.lo, -1);
    EXPECT_EQ(none.hi, 1);

    EXPECT_EQ(nice_step(1, 5, 1), 1) << "counts: no step below 1";
    EXPECT_EQ(nice_step(100, 5, 1), 20);
    EXPECT_EQ(nice_step(700, 5, 1), 100);
    EXPECT_EQ(nice_step(1000, 5, 1), 200);
    EXPECT_EQ(nice_step(3000, 5, 1), 500);
    EXPECT_EQ(nice_step(0, 5, 1), 1);
}

TEST(PlotAxes, TimeAxisInSecondsBeforeNow)
{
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
    const row rows[] = {{1500, 500, "1500"}, {-20, 10, "-20"}, {25000, 5000, "25k"}, {1500000, 500000, "1.5M"},
                        {12000, 100, "12000"}, {0, 1000, "0"}};
    for (const row &r : rows)
        EXPECT_EQ(tick_label(r.v, r.step), r.label);
}

TEST(PlotPixels, TheWindowFillsTheRectangle)
{
    plot_rect r{10, 20, 111, 71};   // 101 x 51 pixels
    EXPECT_EQ(x_of(5000, 5000, 30000, r), 110);
    EXPECT_EQ(x_of(-25000, 5000, 30000, r), 10);
    EXPECT_EQ(x_of(-10000, 5000, 30000, r), 60);
    axis a;
    a.lo = -100;
    a.hi = 100;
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
    auto lines = polylines(s, 100, 100, a, r);
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0][0].x, 0);
    EXPECT_EQ(lines[0][0].y, 100 - 50) << "cut where the line crosses the left edge";
    EXPECT_EQ(lines[0][1].x, 50);
    EXPECT_EQ(lines[0][1].y, 0);
    EXPECT_EQ(lines[1].size(), 2u);
    ASSERT_EQ(lines[2].size(), 1u) << "one reading between a gap and now";
    EXPECT_EQ(lines[2][0].x, 95);

    // A point before the window whose next point is a gap draws nothing.
    EXPECT_TRUE(polylines(series({{-50, 1}, {-10, NAN}, {10, NAN}}), 100, 100, a, r).empty());
}
