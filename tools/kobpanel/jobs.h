// What keeps the panel responsive when the server is slow: the worker's
// queue, and the schedule that starts polls only when their last one has
// come back. Plain C++ (the worker, worker.cpp, puts a lock around the
// queue).
#ifndef KOBPANEL_JOBS_H
#define KOBPANEL_JOBS_H

#include <stddef.h>

#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace kobpanel {

// A queue of jobs by kind. A job that coalesces replaces a queued job of its
// kind (taking its place in the line) instead of queueing behind it, so a
// poll is never queued twice. Other jobs (the user's calls) queue in order,
// at most `limit` of them.
template <class T> class job_queue {
public:
    enum push_result { QUEUED, REPLACED, FULL };

    explicit job_queue(size_t limit = 32) : limit_(limit) {}

    push_result push(int kind, bool coalesce, T job)
    {
        if (coalesce) {
            for (item &i : items_)
                if (i.kind == kind && i.coalesce) {
                    i.job = std::move(job);
                    return REPLACED;
                }
        } else if (ordered() >= limit_) {
            return FULL;
        }
        items_.push_back(item{kind, coalesce, std::move(job)});
        return QUEUED;
    }

    bool pop(T *job, int *kind = nullptr)
    {
        if (items_.empty())
            return false;
        *job = std::move(items_.front().job);
        if (kind)
            *kind = items_.front().kind;
        items_.pop_front();
        return true;
    }

    size_t size() const { return items_.size(); }
    size_t count(int kind) const
    {
        size_t n = 0;
        for (const item &i : items_)
            n += i.kind == kind;
        return n;
    }
    void clear() { items_.clear(); }

private:
    struct item {
        int kind;
        bool coalesce;
        T job;
    };
    size_t ordered() const
    {
        size_t n = 0;
        for (const item &i : items_)
            n += !i.coalesce;
        return n;
    }
    size_t limit_;
    std::deque<item> items_;
};

// When to start each kind of poll: every interval, but never while the last
// one of that kind is still out (queued or running). A poll that took longer
// than its interval is followed by the next at the first tick after it came
// back; missed ticks are not made up.
class poll_schedule {
public:
    void set_interval(int kind, double ms) { kinds_[kind].interval_ms = ms; }
    // Stops or resumes a kind (a stopped kind is never due).
    void enable(int kind, bool on) { kinds_[kind].enabled = on; }
    // Due at the next tick whatever its interval (after a Set, a selection).
    void trigger(int kind) { kinds_[kind].triggered = true; }

    // The kinds to start now, marked as out.
    std::vector<int> start_due(double now_ms)
    {
        std::vector<int> due;
        for (auto &k : kinds_) {
            state &s = k.second;
            if (!s.enabled || s.out)
                continue;
            if (s.triggered || !s.started || now_ms - s.last_start_ms >= s.interval_ms) {
                s.out = true;
                s.started = true;
                s.triggered = false;
                s.last_start_ms = now_ms;
                due.push_back(k.first);
            }
        }
        return due;
    }

    // Its result came back.
    void finished(int kind) { kinds_[kind].out = false; }
    bool out(int kind) const
    {
        auto it = kinds_.find(kind);
        return it != kinds_.end() && it->second.out;
    }

private:
    struct state {
        double interval_ms = 1000;
        bool enabled = true;
        bool out = false;
        bool started = false;
        bool triggered = false;
        double last_start_ms = 0;
    };
    std::map<int, state> kinds_;
};

} // namespace kobpanel

#endif
