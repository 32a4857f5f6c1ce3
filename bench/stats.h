// Medians and spreads over repeated rounds. Times under Wine are noisy, so
// every figure is a median with the spread of the middle half beside it.
#ifndef KOB_BENCH_STATS_H
#define KOB_BENCH_STATS_H

#include <algorithm>
#include <string>
#include <vector>

struct spread {
    double median, low, high;   // median, 25th and 75th percentile
    size_t rounds;
    double min, max;
};

static inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    double at = p * (double)(v.size() - 1);
    size_t i = (size_t)at;
    double frac = at - (double)i;
    if (i + 1 >= v.size())
        return v.back();
    return v[i] + frac * (v[i + 1] - v[i]);
}

static inline spread summarise(const std::vector<double> &v)
{
    return spread{percentile(v, 0.5), percentile(v, 0.25), percentile(v, 0.75), v.size(),
                  percentile(v, 0), percentile(v, 1)};
}

#endif
