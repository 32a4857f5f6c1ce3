// The plot's data (plot.h).
#include "plot.h"

#include <math.h>
#include <stdio.h>

namespace kobpanel {

// A series is made the first time its name turns up and is appended, so its index, which picks its
// lane and is what hidden_by returns, stays the same as others join.
void plot_data::add(double t_ms, const plot_sample &values)
{
    for (const auto &v : values) {
        plot_series *s = nullptr;
        for (plot_series &x : series_)
            if (x.name == v.first)
                s = &x;
        if (!s) {
            series_.push_back(plot_series{v.first, {}});
            s = &series_.back();
        }
        // Points must stay in time order, because prune and polylines stop at the first point that
        // is too late. A late sample is dropped for this series alone; one with an equal time is
        // kept.
        if (!s->points.empty() && s->points.back().t_ms > t_ms)
            continue;
        s->points.push_back(plot_point{t_ms, v.second});
    }
}

// A NAN point ends the line: polylines starts a new run after it, and value_axis and the point
// count pass over it.
void plot_data::add_gap(double t_ms)
{
    for (plot_series &s : series_)
        if (s.points.empty() || s.points.back().t_ms <= t_ms)
            s.points.push_back(plot_point{t_ms, NAN});
}

// Keeps the newest point at or before the window's start, since the line from it enters the
// window. With the start at 10000 and points at 8000, 9500 and 10500, only 8000 goes. The last
// point of a series is never removed, however old.
void plot_data::prune(double now_ms)
{
    double start = now_ms - window_ms_;
    for (plot_series &s : series_)
        while (s.points.size() >= 2 && s.points[1].t_ms <= start)
            s.points.pop_front();
}

bool plots_input_bits(int32_t family)
{
    return family == kob::FAMILY_P6;
}

// A cell that was not read adds nothing, so its series just waits; one that was read with a bad
// status adds NAN, which shows as a gap. An input value of 5 gives 1 for bits 0 and 2 and 0 for
// the others.
plot_sample plot_samples(const device_report &r)
{
    plot_sample out;
    bool bits = plots_input_bits(r.family);
    for (const value_cell &v : r.values) {
        if (!v.read)
            continue;
        if (bits && v.name == "input") {
            for (int b = 0; b < INPUT_BITS; b++)
                out.push_back({"bit " + std::to_string(b), v.status == KOB_OK ? (double)((v.value >> b) & 1) : NAN});
        } else if (!bits && v.name.compare(0, 8, "position") == 0) {
            std::string name = v.channel >= 0 ? "ch " + std::to_string(v.channel) : v.name;
            out.push_back({name, v.status == KOB_OK ? (double)v.value : NAN});
        }
    }
    return out;
}

// The family is part of the key, so another kind of device at the same address gets a history of
// its own and bits never mix with positions. The lanes are set once, when the history is made.
plot_data &plot_histories::of(int32_t address, int32_t family)
{
    auto key = std::make_pair(address, family);
    auto it = histories_.find(key);
    if (it == histories_.end()) {
        it = histories_.emplace(key, plot_data(window_ms_)).first;
        it->second.set_lanes(plots_input_bits(family));
    }
    return it->second;
}

// Without the gap, the line would run straight from the last reading before the device was left to
// the first one after its return. A device with no history gets none here.
void plot_histories::leave(int32_t address, int32_t family, double t_ms)
{
    auto it = histories_.find(std::make_pair(address, family));
    if (it != histories_.end())
        it->second.add_gap(t_ms);
}

void plot_histories::prune(double now_ms)
{
    for (auto &h : histories_)
        h.second.prune(now_ms);
}

// Rounds range / count to 1, 2, 5 or 10 times a power of ten. For 33 and 5, raw is 6.6 and the
// step 5, so there can be more steps than count. The negated test also catches a NAN range.
double nice_step(double range, int count, double min_step)
{
    if (!(range > 0) || count < 1)
        return min_step;
    double raw = range / count;
    double mag = pow(10.0, floor(log10(raw)));
    double norm = raw / mag;
    double step = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * mag;
    return step < min_step ? min_step : step;
}

// Widens both ends to multiples of step, which must be above 0: -2.2..2.2 with step 1 becomes
// -3..3. The ends are never equal, which y_of needs for its division.
static axis make_axis(double lo, double hi, double step)
{
    axis a;
    a.step = step;
    a.lo = floor(lo / step) * step;
    a.hi = ceil(hi / step) * step;
    if (a.hi <= a.lo)
        a.hi = a.lo + step;
    // The half step of slack keeps the last tick when the repeated addition drifts. A tick that
    // should be 0 but is off by a rounding error is set to 0, or its label could read "-0".
    for (double t = a.lo; t <= a.hi + step / 2; t += step)
        a.ticks.push_back(fabs(t) < step / 1e6 ? 0.0 : t);
    return a;
}

namespace {

// Does the point count for what the window shows? The point before the
// window counts when the line from it enters the window.
bool in_window(const plot_series &s, size_t i, double start, double now_ms)
{
    const plot_point &p = s.points[i];
    if (p.t_ms > now_ms)
        return false;
    return p.t_ms >= start || (i + 1 < s.points.size() && s.points[i + 1].t_ms >= start);
}

// A bit's trace runs from 0 to 1 above its lane's offset, so the tick at 0.5 names the lane at its
// middle. The first series is the lowest lane.
axis lane_axis(const plot_data &d)
{
    axis a;
    size_t n = d.series().size();
    a.step = LANE_HEIGHT;
    a.lo = -(LANE_HEIGHT - 1) / 2;
    a.hi = a.lo + LANE_HEIGHT * (double)n;
    for (size_t i = 0; i < n; i++) {
        a.ticks.push_back(LANE_HEIGHT * (double)i + 0.5);
        a.labels.push_back(d.series()[i].name);
    }
    return a;
}

} // namespace

axis value_axis(const plot_data &d, double now_ms)
{
    if (d.lanes() && !d.series().empty())
        return lane_axis(d);
    double start = now_ms - d.window_ms();
    bool any = false;
    double lo = 0, hi = 0;
    for (const plot_series &s : d.series()) {
        for (size_t i = 0; i < s.points.size(); i++) {
            const plot_point &p = s.points[i];
            if (!in_window(s, i, start, now_ms) || isnan(p.value))
                continue;
            if (!any || p.value < lo)
                lo = p.value;
            if (!any || p.value > hi)
                hi = p.value;
            any = true;
        }
    }
    if (!any)
        return make_axis(-1, 1, 1);
    // For a steady 100 this gives 98..102, the padding 97.8..102.2, and make_axis with step 1 the
    // final 97..103.
    if (hi - lo < 2) {
        // A flat line sits in the middle of a small range around it.
        double mid = floor((lo + hi) / 2);
        lo = mid - 2;
        hi = mid + 2;
    }
    // Headroom: the highest and lowest values stay off the frame.
    double pad = (hi - lo) * 0.05;
    lo -= pad;
    hi += pad;
    return make_axis(lo, hi, nice_step(hi - lo, 5, 1));
}

// Must match the spacing of the ticks in lane_axis, or the names no longer stand beside their
// traces.
double series_offset(const plot_data &d, size_t i)
{
    return d.lanes() ? LANE_HEIGHT * (double)i : 0;
}

// Seconds relative to now. The left end is the exact window, not a rounded one, and the ticks are
// counted back from 0 so that "now" has one. 45 s gives step 10 and ticks -40 to 0 on an axis from
// -45.
axis time_axis(double window_ms)
{
    double seconds = window_ms / 1000;
    axis a = make_axis(-seconds, 0, nice_step(seconds, 6, 1));
    a.lo = -seconds;
    a.ticks.clear();
    for (double t = 0; t >= -seconds - 1e-9; t -= a.step)
        a.ticks.insert(a.ticks.begin(), t);
    return a;
}

// The short forms need a coarse step as well as a large value: 12000 is "12k" with step 1000 but
// "12000" with step 500.
std::string tick_label(double value, double step)
{
    char buf[32];
    double a = fabs(value);
    if (a >= 1e6 && step >= 1e5)
        snprintf(buf, sizeof buf, "%gM", value / 1e6);
    else if (a >= 1e4 && step >= 1e3)
        snprintf(buf, sizeof buf, "%gk", value / 1e3);
    else
        snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
}

std::string time_label(double seconds)
{
    if (fabs(seconds) < 1e-9)
        return "now";
    char buf[32];
    snprintf(buf, sizeof buf, "%g s", seconds);
    return buf;
}

// The right edge is exclusive, so now falls on right - 1 and the window's start on left. Times
// outside the window are not clamped.
int x_of(double t_ms, double now_ms, double window_ms, const plot_rect &r)
{
    double width = r.right - 1 - r.left;
    double f = (t_ms - (now_ms - window_ms)) / window_ms;
    return r.left + (int)lround(f * width);
}

int y_of(double value, const axis &a, const plot_rect &r)
{
    double height = r.bottom - 1 - r.top;
    double f = (value - a.lo) / (a.hi - a.lo);
    return r.bottom - 1 - (int)lround(f * height);
}

// Each run is a stretch of readings without a gap. A lone reading between two gaps gives a run of
// one pixel, which the drawing code has to expect.
std::vector<std::vector<pixel>> polylines(const plot_series &s, double now_ms, double window_ms, const axis &a,
                                          const plot_rect &r, double offset, bool steps)
{
    std::vector<std::vector<pixel>> lines;
    std::vector<pixel> run;
    double start = now_ms - window_ms;
    auto flush = [&]() {
        if (!run.empty())
            lines.push_back(run);
        run.clear();
    };
    for (size_t i = 0; i < s.points.size(); i++) {
        const plot_point &p = s.points[i];
        if (p.t_ms > now_ms)
            break;
        if (isnan(p.value)) {
            flush();
            continue;
        }
        if (p.t_ms < start) {
            // Before the window: only where the line from it enters the
            // window, cut at the left edge (a step holds its value there).
            const plot_point *next = i + 1 < s.points.size() ? &s.points[i + 1] : nullptr;
            if (next && next->t_ms >= start && !isnan(next->value)) {
                // The divisor is above 0, as p lies before start and next does not. From 10 at
                // 9000 to 20 at 11000 with start 10000, f is 0.5 and the line enters at 15, a step
                // at 10.
                double f = (start - p.t_ms) / (next->t_ms - p.t_ms);
                double v = steps ? p.value : p.value + f * (next->value - p.value);
                run.push_back(pixel{r.left, y_of(v + offset, a, r)});
            }
            continue;
        }
        pixel px{x_of(p.t_ms, now_ms, window_ms, r), y_of(p.value + offset, a, r)};
        // A step holds its old height up to the new time and then jumps: from (10,50) to (20,30)
        // it passes through (20,50).
        if (steps && !run.empty() && run.back().y != px.y)
            run.push_back(pixel{px.x, run.back().y});
        run.push_back(px);
    }
    flush();
    return lines;
}

// For each series, the index of the first earlier one with exactly the same points in the window,
// or -1. Of three equal series, the second and third both give 0. Series with no points there do
// not match.
std::vector<int> hidden_by(const plot_data &d, double now_ms)
{
    double start = now_ms - d.window_ms();
    auto shown = [&](const plot_series &s) {
        std::vector<plot_point> v;
        for (size_t i = 0; i < s.points.size(); i++)
            if (in_window(s, i, start, now_ms))
                v.push_back(s.points[i]);
        return v;
    };
    auto same = [](const std::vector<plot_point> &a, const std::vector<plot_point> &b) {
        if (a.size() != b.size() || a.empty())
            return false;
        for (size_t i = 0; i < a.size(); i++) {
            // NAN differs from itself, so gaps are compared as flags; otherwise two equal series
            // with a gap would never match.
            bool gap_a = isnan(a[i].value), gap_b = isnan(b[i].value);
            if (a[i].t_ms != b[i].t_ms || gap_a != gap_b || (!gap_a && a[i].value != b[i].value))
                return false;
        }
        return true;
    };
    std::vector<int> r(d.series().size(), -1);
    if (d.lanes())
        return r;   // each bit has a lane of its own
    std::vector<std::vector<plot_point>> points;
    for (const plot_series &s : d.series())
        points.push_back(shown(s));
    for (size_t i = 0; i < points.size(); i++)
        for (size_t j = 0; j < i && r[i] < 0; j++)
            if (same(points[i], points[j]))
                r[i] = (int)j;
    return r;
}

// Gives text such as "ch 0: 3 points, last 120; ch 1: 3 points, last 120, on ch 0". Gaps are not
// counted, so the last value may come from before a gap; a reading just before the window counts
// if the next point lies within it.
std::string plot_summary(const plot_data &d, double now_ms)
{
    double start = now_ms - d.window_ms();
    std::vector<int> hidden = hidden_by(d, now_ms);
    std::string out;
    for (size_t k = 0; k < d.series().size(); k++) {
        const plot_series &s = d.series()[k];
        size_t n = 0;
        double last = NAN;
        for (size_t i = 0; i < s.points.size(); i++)
            if (in_window(s, i, start, now_ms) && !isnan(s.points[i].value)) {
                n++;
                last = s.points[i].value;
            }
        out += (out.empty() ? "" : "; ") + s.name + ": " + std::to_string(n) + (n == 1 ? " point" : " points");
        if (n) {
            char buf[32];
            snprintf(buf, sizeof buf, ", last %.0f", last);
            out += buf;
        }
        if (hidden[k] >= 0)
            out += ", on " + d.series()[hidden[k]].name;
    }
    return out.empty() ? "no readings" : out;
}

} // namespace kobpanel
