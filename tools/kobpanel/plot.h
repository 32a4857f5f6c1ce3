// The plot's data: positions over the last seconds, one series per
// position or NQ7 channel (a P6, which has none, shows its eight input bits
// instead, each in a lane of its own), one history per device, their scales
// and the pixels the window draws (plot_view.cpp draws them with GDI).
// Plain C++.
#ifndef KOBPANEL_PLOT_H
#define KOBPANEL_PLOT_H

#include <deque>
#include <map>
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
    // Series of bits (values 0 and 1): series i is drawn in lane i, from the
    // bottom up, as steps.
    bool lanes() const { return lanes_; }
    void set_lanes(bool on) { lanes_ = on; }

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
    bool lanes_ = false;
    std::vector<plot_series> series_;
};

// What a family plots: its positions, or (a P6) its input bits in lanes.
bool plots_input_bits(int32_t family);
enum { INPUT_BITS = 8 };

// A reading as plot values. Positions: "position" (Q4), "position1" and
// "position2" (LX9), "ch 0".."ch 3" (NQ7). A P6's input: "bit 0".."bit 7",
// each 0 or 1. A failed reading gives NaN (a gap), a value not read in that
// pass is left out.
plot_sample plot_samples(const device_report &r);

// One history per device while the panel runs: selecting another device
// keeps the last one's. A device is its address and family (another family
// at the same address starts a history of its own).
class plot_histories {
public:
    explicit plot_histories(double window_ms = 30000) : window_ms_(window_ms) {}
    // The device's history, made empty the first time.
    plot_data &of(int32_t address, int32_t family);
    // The device is no longer read from t_ms on: its line breaks there, so
    // that it does not join the readings before and after across the time
    // it was not read.
    void leave(int32_t address, int32_t family, double t_ms);
    // prune() on every history. Histories stay where they are (the plot
    // window holds the one it shows).
    void prune(double now_ms);
    size_t size() const { return histories_.size(); }

private:
    double window_ms_;
    std::map<std::pair<int32_t, int32_t>, plot_data> histories_;
};

struct axis {
    double lo = 0, hi = 1;
    double step = 1;
    std::vector<double> ticks;      // lo, lo + step, ..., hi
    std::vector<std::string> labels; // by tick; empty: the ticks' numbers (tick_label)
};

// A step of 1, 2 or 5 times a power of ten near range / count (at least
// min_step).
double nice_step(double range, int count, double min_step);
// The value axis over the points within the window ending at now: with
// some headroom, so that no line runs along the frame, from a multiple of
// the step below the lowest value to one above the highest, steps of at
// least 1 (positions are counts). A flat line gets a range around it; no
// points: -1..1. For lanes: one lane per series, labelled by its name, a
// lane LANE_HEIGHT high with its 0 and 1 inside it.
axis value_axis(const plot_data &d, double now_ms);
const double LANE_HEIGHT = 1.5;
// Where series i's values are drawn: value + offset (lanes: i * LANE_HEIGHT).
double series_offset(const plot_data &d, size_t i);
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
// is cut at the left edge. Each value is drawn at value + offset; steps:
// the value holds until the next point (bits), instead of a straight line
// to it.
std::vector<std::vector<pixel>> polylines(const plot_series &s, double now_ms, double window_ms, const axis &a,
                                          const plot_rect &r, double offset = 0, bool steps = false);

// For each series, an earlier one it lies exactly on within the window (the
// same points: an LX9's two positions when both stand still), or -1. The
// plot says so in its legend and draws it so that both show.
std::vector<int> hidden_by(const plot_data &d, double now_ms);

// What the plot shows, in words, for the window's text (a screen reader, the
// end-to-end probe): "position1: 57 points, last 1234; position2: 57 points,
// last 1234, on position1" or "no readings".
std::string plot_summary(const plot_data &d, double now_ms);

} // namespace kobpanel

#endif
