#pragma once
// A periodic ticker: the first tick is due at creation, tick k at
// creation + k * period. Ticks missed while nobody waited stay due and are
// taken one after another without waiting, so the schedule never drifts.

#include "runtime/waker.hpp"

#include <chrono>

namespace velmora::runtime {

class ticker {
public:
    using clock = std::chrono::steady_clock;

    explicit ticker(clock::duration period) : period_(period), next_(clock::now()) {}

    bool due() const { return clock::now() >= next_; }
    clock::time_point next_due() const { return next_; }

    // Select event: a due tick; taking it schedules the next one.
    bool try_take() {
        if (!due()) return false;
        next_ = saturating_add(next_, period_);
        return true;
    }

    struct registration {};
    registration arm(waker& w) const {
        w.add_deadline(next_);
        return {};
    }

private:
    // A period close to the clock's range must not wrap into the past.
    static clock::time_point saturating_add(clock::time_point t, clock::duration d) {
        if (t > clock::time_point::max() - d) return clock::time_point::max();
        return t + d;
    }

    clock::duration period_;
    clock::time_point next_;
};

} // namespace velmora::runtime
