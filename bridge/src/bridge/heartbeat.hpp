#pragma once
// One Heartbeat stream on a fresh connection: the request stream goes out,
// each response is dispatched in arrival order, until the stream ends.

#include "bridge/shared_state.hpp"
#include "pb/grpc_client.hpp"

#include <asio/awaitable.hpp>

namespace velmora::bridge {

// Returns when the stream is given up; the caller then reconnects.
asio::awaitable<void> run_heartbeat_stream(Coordinator& coordinator, pb::BrenlockClient& client);

} // namespace velmora::bridge
