#pragma once
// Carrying out one instruction from the service: Ack, Assign or Delete.

#include "bridge/shared_state.hpp"
#include "pb/messages.hpp"

#include <asio/any_io_executor.hpp>

namespace velmora::bridge {

// Handles one response; never waits and never fails (problems are logged).
void dispatch(Coordinator& coordinator, const asio::any_io_executor& executor, pb::HeartbeatResponse response);

} // namespace velmora::bridge
