#pragma once
// Taking executors from the idle pool without handing out dead ones.
//
// Nothing watches an idle executor, so its process may have exited while it
// waited. These helpers check the process first: a dead executor is reaped
// (by the check itself), dropped, and replaced with one start token; it is
// never handed to a task and never counted as free.

#include "executor/executor.hpp"
#include "runtime/channel.hpp"

#include <optional>

namespace velmora::executor {

// Without waiting: the first live idle executor, skipping dead ones. nullopt
// when none is left; then `closed` tells whether the pool is closed.
std::optional<Executor> take_live_idle(runtime::receiver<Executor>& idle_rx, runtime::sender<runtime::unit>& start_tx,
                                       bool& closed);

// Replaces every dead idle executor and keeps the live ones in their order.
// Runs without suspending, so no one sees the pool half swept.
void sweep_idle(runtime::receiver<Executor>& idle_rx, runtime::sender<Executor>& idle_tx,
                runtime::sender<runtime::unit>& start_tx);

// Select event "a live idle executor is available, or the pool closed".
class live_idle_event {
public:
    live_idle_event(runtime::receiver<Executor>& idle_rx, runtime::sender<runtime::unit>& start_tx)
        : idle_rx_(idle_rx), start_tx_(start_tx) {}

    bool try_take() {
        item_ = take_live_idle(idle_rx_, start_tx_, closed_);
        return item_.has_value() || closed_;
    }
    auto arm(runtime::waker& w) { return idle_rx_.arm(w); }

    // After the event was taken: the executor, or nullopt when the pool closed.
    std::optional<Executor>& item() { return item_; }
    bool closed() const { return closed_; }

private:
    runtime::receiver<Executor>& idle_rx_;
    runtime::sender<runtime::unit>& start_tx_;
    std::optional<Executor> item_;
    bool closed_ = false;
};

} // namespace velmora::executor
