// The plot's data (plot.h).
#include "plot.h"

#include <math.h>
#include <stdio.h>

namespace kobpanel {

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
        if (!s->points.empty() && s->points.back().t_ms > t_ms)
            continue;
        s->points.push_back(plot_point{t_ms, v.second});
    }
}

void plot_data::add_gap(double t_ms)
{
    for (plot_series &s : series_)
        if (s.points.empty() || s.points.back().t_ms <= t_ms)
            s.points.push_back(plot_point{t_ms, NAN});
}

void plot_data::prune(double now_ms)
{
    double start = now_ms - window_ms_;
    for (plot_series &s : series_)
        while (s.points.size() >= 2 && s.points[1].t_ms <= start)
            s.points.pop_front();
}

plot_sample position_samples(const device_report &r)
{
    plot_sample out;
    for (const value_cell &v : r.values) {
        if (v.name.compare(0, 8, "position") != 0 || !v.read)
            continue;
        std::string name = v.channel >= 0 ? "ch " + std::to_string(v.channel) : v.name;
        out.push_back({name, v.status == KOB_OK ? (double)v.value : NAN});
    }
    return out;
}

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

static axis make_axis(double lo, double hi, double step)
{
    axis a;
    a.step = step;
    a.lo = floor(lo / step) * step;
    a.hi = ceil(hi / step) * step;
    if (a.hi <= a.lo)
        a.hi = a.lo + step;
    for (double t = a.lo; t <= a.hi + step / 2; t += step)
        a.ticks.push_back(fabs(t) < step / 1e6 ? 0.0 : t);
    return a;
}

axis value_axis(const plot_data &d, double now_ms)
{
    double start = now_ms - d.window_ms();
    bool any = false;
    double lo = 0, hi = 0;
    for (const plot_series &s : d.series()) {
        for (size_t i = 0; i < s.points.size(); i++) {
            const plot_point &p = s.points[i];
            // The point before the window counts when the line from it
            // enters the window.
            bool inside = p.t_ms >= start || (i + 1 < s.points.size() && s.points[i + 1].t_ms >= start);
            if (!inside || isnan(p.value) || p.t_ms > now_ms)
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
    if (hi - lo < 2) {
        // A flat line sits in the middle of a small range around it.
        double mid = floor((lo + hi) / 2);
        lo = mid - 2;
        hi = mid + 2;
    }
    return make_axis(lo, hi, nice_step(hi - lo, 5, 1));
}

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

std::vector<std::vector<pixel>> polylines(const plot_series &s, double now_ms, double window_ms, const axis &a,
                                          const plot_rect &r)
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
            // window, cut at the left edge.
            const plot_point *next = i + 1 < s.points.size() ? &s.points[i + 1] : nullptr;
            if (next && next->t_ms >= start && !isnan(next->value)) {
                double f = (start - p.t_ms) / (next->t_ms - p.t_ms);
                double v = p.value + f * (next->value - p.value);
                run.push_back(pixel{r.left, y_of(v, a, r)});
            }
            continue;
        }
        pixel px{x_of(p.t_ms, now_ms, window_ms, r), y_of(p.value, a, r)};
        run.push_back(px);
    }
    flush();
    return lines;
}

} // namespace kobpanel
