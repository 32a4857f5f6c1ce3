// The plot's data: positions over the last seconds, one series per
// position or NQ7 channel, their scales and the pixels the window draws
// (plot_view.cpp draws them with GDI). Plain C++.
#ifndef KOBPANEL_PLOT_H
#define KOBPANEL_PLOT_H

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "model.h"

namespace kobpanel {

// A value NaN is a gap: the reading failed, the line breaks there.
struct plot_point {
    double t_ms;
    double value;
};

struct plot_series {
    std::string name;
    std::deque<plot_point> points;  // in time order
};

typedef std::vector<std::pair<std::string, double>> plot_sample;

class plot_data {
public:
    explicit plot_data(double window_ms = 30000) : window_ms_(window_ms) {}
    void clear() { series_.clear(); }
    double window_ms() const { return window_ms_; }
    void set_window(double ms) { window_ms_ = ms; }

    // One reading: each value goes to the series of its name, made the first
    // time the name comes (series keep that order). Points must come in time
    // order; one older than a series' last point is dropped.
    void add(double t_ms, const plot_sample &values);
    // A failed reading: a gap in every series.
    void add_gap(double t_ms);
    // Drops what lies before now - window, keeping the last point before it
    // so that a line reaches the left edge.
    void prune(double now_ms);
    const std::vector<plot_series> &series() const { return series_; }

private:
    double window_ms_;
    std::vector<plot_series> series_;
};

// The positions of a reading as plot values: "position" (Q4), "position1"
// and "position2" (LX9), "ch 0".."ch 3" (NQ7); a failed reading gives NaN (a
// gap), a value not read in that pass is left out.
plot_sample position_samples(const device_report &r);

struct axis {
    double lo = 0, hi = 1;
    double step = 1;
    std::vector<double> ticks;      // lo, lo + step, ..., hi
};

// A step of 1, 2 or 5 times a power of ten near range / count (at least
// min_step).
double nice_step(double range, int count, double min_step);
// The value axis over the points within the window ending at now: from a
// multiple of the step at or below the lowest to one at or above the
// highest, steps of at least 1 (positions are counts). A flat line gets a
// range around it; no points: -1..1.
axis value_axis(const plot_data &d, double now_ms);
// The time axis in seconds before now: -window..0.
axis time_axis(double window_ms);
// "1500", "-20", "25k", "1.5M": short labels for the value axis.
std::string tick_label(double value, double step);
// "-30 s", "now".
std::string time_label(double seconds);

struct plot_rect {
    int left, top, right, bottom;   // right and bottom exclusive
};
struct pixel {
    int x, y;
};

int x_of(double t_ms, double now_ms, double window_ms, const plot_rect &r);
int y_of(double value, const axis &a, const plot_rect &r);
// A series as lines to draw: one run of pixels per stretch between gaps,
// from the window's start to now; a segment that starts before the window
// is cut at the left edge.
std::vector<std::vector<pixel>> polylines(const plot_series &s, double now_ms, double window_ms, const axis &a,
                                          const plot_rect &r);

} // namespace kobpanel

#endif
