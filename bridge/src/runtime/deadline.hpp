#pragma once
// A one-shot deadline as a select event: ready once the steady clock has
// reached it.

#include "runtime/waker.hpp"

#include <chrono>

namespace velmora::runtime {

class deadline {
public:
    using clock = std::chrono::steady_clock;

    explicit deadline(clock::duration from_now) : at_(clock::now() + from_now) {}

    bool try_take() const { return clock::now() >= at_; }

    struct registration {};
    registration arm(waker& w) const {
        w.add_deadline(at_);
        return {};
    }

private:
    clock::time_point at_;
};

} // namespace velmora::runtime
