/*
 * Drains the idle channel without suspending and filters out executors whose process has exited.
 * take_live_idle returns the first live executor it finds. sweep_idle empties the channel once and
 * sends the live executors back on idle_tx in the order they came. Each dead executor it meets is
 * dropped and costs exactly one start token on start_tx.
 */
#include "executor/pool.hpp"

#include <vector>

namespace velmora::executor {

namespace {

// A value from poll_exit means the process has already exited.
bool is_dead(Executor& executor) { return executor.process.poll_exit().has_value(); }

} // namespace

std::optional<Executor> take_live_idle(runtime::receiver<Executor>& idle_rx, runtime::sender<runtime::unit>& start_tx,
                                       bool& closed) {
    closed = false;
    for (;;) {
        std::optional<Executor> executor;
        const auto status = idle_rx.try_receive(executor);
        if (status != runtime::receive_status::item) {
            closed = status == runtime::receive_status::closed;
            return std::nullopt;
        }
        if (!is_dead(*executor)) return executor;
        // The dead executor is destroyed at the end of this iteration, and the loop moves on to
        // the next item. The try_send result is not checked.
        start_tx.try_send({});
    }
}

void sweep_idle(runtime::receiver<Executor>& idle_rx, runtime::sender<Executor>& idle_tx,
                runtime::sender<runtime::unit>& start_tx) {
    // The count is read once, and the loop also stops early if the channel runs dry.
    const std::size_t idle = idle_rx.size();
    std::vector<Executor> live;
    live.reserve(idle);
    for (std::size_t i = 0; i < idle; ++i) {
        std::optional<Executor> executor;
        if (idle_rx.try_receive(executor) != runtime::receive_status::item) break;
        if (is_dead(*executor))
            start_tx.try_send({});
        else
            live.push_back(std::move(*executor));
    }
    for (auto& executor : live) idle_tx.try_send(std::move(executor));
}

} // namespace velmora::executor
