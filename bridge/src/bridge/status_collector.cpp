/*
 * Forwards runner statuses from the channel into the buffer that the heartbeat stream sends, and
 * wakes that stream early for phases 6 and 7.
 */
#include "bridge/status_collector.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora::bridge {

void collect_status(pb::TaskStatus status, HeartbeatTrigger& heartbeat_trigger, StatusBuffer& status_buffer) {
    if (status.phase == 6 || status.phase == 7) {
        std::lock_guard lock(heartbeat_trigger.mutex);
        heartbeat_trigger.pending = true;
        // With no waker registered the stream is not waiting; pending stays set for it to find
        // later.
        if (heartbeat_trigger.waker) heartbeat_trigger.waker->notify();
    }
    // The trigger lock was released at the end of the block above, so the two locks are never held
    // together.
    std::lock_guard lock(status_buffer.mutex);
    status_buffer.statuses.push_back(std::move(status));
}

asio::awaitable<void> status_collector(runtime::receiver<pb::TaskStatus> status_rx,
                                       std::shared_ptr<HeartbeatTrigger> heartbeat_trigger,
                                       std::shared_ptr<StatusBuffer> status_buffer) {
    for (;;) {
        auto status = co_await status_rx.receive();
        if (!status) {
            // The coordinator holds a sender for its whole life.
            std::fputs("status channel closed while the coordinator runs\n", stderr);
            std::abort();
        }
        collect_status(std::move(*status), *heartbeat_trigger, *status_buffer);
    }
}

} // namespace velmora::bridge
