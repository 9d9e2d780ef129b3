#pragma once
// The executor pool's producer: turns each start token into a started
// `velmora-executor` process paired with the next connection accepted on the
// registration port, one at a time, and hands the pair to the idle pool.

#include "executor/executor.hpp"
#include "runtime/channel.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::executor {

// The command line of the executor with number `executor_id`, carrying the
// registration address exactly as configured.
std::vector<std::string> executor_command(const std::string& executor_registration_addr, std::int32_t executor_id);

struct spawner_settings {
    // A started process that has not connected by then is killed and retried.
    std::chrono::steady_clock::duration registration_timeout = std::chrono::seconds(60);
    // Pause before retrying a failed start; doubles on each failure of the
    // same token, up to the maximum.
    std::chrono::steady_clock::duration first_retry_pause = std::chrono::seconds(1);
    std::chrono::steady_clock::duration max_retry_pause = std::chrono::seconds(60);
    // Pause after an accept error (for example out of descriptors).
    std::chrono::steady_clock::duration accept_error_pause = std::chrono::seconds(1);
};

// Runs until `start_rx` is closed and drained. Start failures, processes that
// exit or do not connect in time, and accept errors are logged on
// "velmora_bridge::bridge" and retried; the token is never lost, and the
// executor number advances only when an executor is handed over.
asio::awaitable<void> executor_spawner(asio::ip::tcp::acceptor executor_listener,
                                       std::string executor_registration_addr,
                                       runtime::receiver<runtime::unit> start_rx,
                                       runtime::sender<Executor> idle_tx,
                                       spawner_settings settings = {});

} // namespace velmora::executor
