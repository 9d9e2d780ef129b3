#pragma once

#include "bridge/shared_state.hpp"

#include <asio/awaitable.hpp>

namespace velmora::bridge {

// Appends every status from the runners to the buffer of the next request;
// a final phase (6 or 7) asks for an immediate heartbeat first.
asio::awaitable<void> status_collector(runtime::receiver<pb::TaskStatus> status_rx,
                                       std::shared_ptr<HeartbeatTrigger> heartbeat_trigger,
                                       std::shared_ptr<StatusBuffer> status_buffer);

// Hands one status to the trigger and the buffer, with no suspension between.
void collect_status(pb::TaskStatus status, HeartbeatTrigger& heartbeat_trigger, StatusBuffer& status_buffer);

} // namespace velmora::bridge
