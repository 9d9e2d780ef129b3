/*
 * Builds the outgoing requests of one Heartbeat stream. Each pull waits for the first of the
 * interval ticker or the heartbeat trigger, then reports the worker's capacity and hands over
 * every buffered task status. The trigger's waker is registered only while a pull is waiting, so
 * the status collector can wake the current waiter and no stale one.
 */
#include "bridge/request_stream.hpp"

#include "executor/pool.hpp"
#include "logging.hpp"
#include "runtime/select.hpp"

#include <chrono>
#include <mutex>

namespace velmora::bridge {

// For example parallelism 8 with 3 idle executors reports 5 busy of 8; with 10 idle the unsigned
// subtraction wraps and the int32 cast shows -2.
pb::Capacity compute_capacity(std::size_t parallelism, std::size_t idle_executors,
                              std::size_t backlog_length, std::size_t backlog_count) {
    const auto limit = static_cast<std::uint32_t>(parallelism);
    const auto idle = static_cast<std::uint32_t>(idle_executors);
    return pb::Capacity{
        static_cast<std::int32_t>(limit - idle),
        static_cast<std::int32_t>(limit),
        static_cast<std::int32_t>(static_cast<std::uint32_t>(backlog_count)),
        static_cast<std::int32_t>(static_cast<std::uint32_t>(backlog_length)),
    };
}

bool TriggerEvent::try_take() {
    std::lock_guard lock(trigger_.mutex);
    // Clearing the flag under the lock makes one trigger release exactly one waiting pull.
    if (!trigger_.pending) return false;
    trigger_.pending = false;
    return true;
}

TriggerEvent::Registration::Registration(HeartbeatTrigger& trigger, runtime::waker& w)
    : trigger_(&trigger), waker_(&w) {
    std::lock_guard lock(trigger.mutex);
    trigger.waker = &w;
}

TriggerEvent::Registration::Registration(Registration&& other) noexcept
    : trigger_(std::exchange(other.trigger_, nullptr)), waker_(other.waker_) {}

TriggerEvent::Registration::~Registration() {
    if (!trigger_) return;
    std::lock_guard lock(trigger_->mutex);
    // Only its own waker is cleared, so a newer registration made meanwhile is left in place.
    if (trigger_->waker == waker_) trigger_->waker = nullptr;
}

asio::awaitable<pb::HeartbeatRequest> RequestStream::next() {
    if (!timer_) {
        // The ticker is built on the first pull and then reused, so later pulls follow the same
        // interval.
        timer_.emplace(std::chrono::seconds(
            static_cast<std::chrono::seconds::rep>(coordinator_.args.heartbeat_interval_seconds)));
    }
    TriggerEvent trigger(*coordinator_.heartbeat_trigger);
    co_await runtime::first_of(*timer_, trigger);
    pb::HeartbeatRequest request = build_request();
    auto& log = logging::logger(logging::bridge_target);
    if (log.should_log(spdlog::level::debug)) log.debug("sending heartbeat request '{}'", pb::render(request));
    co_return request;
}

pb::HeartbeatRequest RequestStream::build_request() {
    Coordinator& c = coordinator_;
    executor::sweep_idle(c.idle_executor_rx, c.idle_executor_tx, c.executor_start_tx);
    // A coordinator without a backlog receiver reports a backlog count of 0.
    const std::size_t backlog_count = c.backlog_rx ? c.backlog_rx->size() : 0;

    pb::HeartbeatRequest request;
    request.worker_id = c.worker_id;
    request.queue_id = c.args.queue_id;
    request.capacity = compute_capacity(c.args.parallelism, c.idle_executor_rx.size(), c.args.backlog_length,
                                        backlog_count);
    std::lock_guard lock(c.status_buffer->mutex);
    // The swap leaves the buffer empty, so each status goes out in one request only.
    request.task_statuses.swap(c.status_buffer->statuses);
    return request;
}

} // namespace velmora::bridge
