#pragma once
// The coordinator: makes the worker's identity and shared state, binds the
// executor registration port, starts the executor pool and keeps the
// Heartbeat stream to the service alive for ever.

#include "options.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace velmora::bridge {

// Never returns in practice; an error's display text otherwise. Ends the
// process with status 1 when the registration port cannot be bound.
asio::awaitable<std::optional<std::string>> run_bridge(BridgeArgs args);

} // namespace velmora::bridge
