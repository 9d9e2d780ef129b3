/*
 * Starts the worker: builds the Coordinator and its channels, binds the executor registration
 * listener, and launches the executor spawner and the status collector as detached coroutines. It
 * then runs the Heartbeat connection loop on the calling coroutine. The spawner receives start
 * tokens and hands registered executors to the idle channel, while runners' statuses reach the
 * collector.
 */
#include "bridge/run_bridge.hpp"

#include "bridge/heartbeat.hpp"
#include "bridge/registration_listener.hpp"
#include "bridge/shared_state.hpp"
#include "bridge/status_collector.hpp"
#include "bridge/worker_id.hpp"
#include "executor/spawner.hpp"
#include "logging.hpp"
#include "pb/grpc_client.hpp"
#include "runtime/spawn.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace velmora::bridge {
namespace {

using namespace std::chrono_literals;

spdlog::logger& bridge_log() { return logging::logger("velmora_bridge::bridge"); }

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

// std::_Exit skips static destructors and does not flush stdio, so the log and stdout are flushed
// by hand first.
[[noreturn]] void exit_on_bind_failure(const std::string& error) {
    bridge_log().error("failed to bind to port '{}'", error);
    bridge_log().flush();
    std::fflush(stdout);
    std::_Exit(1);
}

// Connects for ever. A failed connect is retried after one second; a new
// stream starts no sooner than one second after the previous one started,
// so a service that accepts and drops every call is not hammered.
asio::awaitable<void> connection_loop(Coordinator& coordinator) {
    std::optional<std::chrono::steady_clock::time_point> previous_stream;
    for (;;) {
        // Example: a stream that started at t and ended at t+0.2s waits until t+1s; one that
        // lasted longer reconnects at once.
        if (previous_stream && std::chrono::steady_clock::now() < *previous_stream + 1s) {
            co_await sleep_until(*previous_stream + 1s);
        }
        auto connected = co_await pb::BrenlockClient::connect(coordinator.args.brenlock_url);
        if (auto* error = std::get_if<pb::ConnectionError>(&connected)) {
            bridge_log().error("failed to connect to grpc service '{}' '{}'", coordinator.args.brenlock_url,
                               error->render());
            // After a failed connect the wait is a full second from now, and previous_stream keeps
            // its old value.
            co_await sleep_until(std::chrono::steady_clock::now() + 1s);
            continue;
        }
        // Stamped after connecting, so the one-second spacing counts from the start of each
        // stream, not from the connect attempt.
        previous_stream = std::chrono::steady_clock::now();
        auto client = std::move(std::get<0>(connected));
        // Once this returns the loop reconnects, reusing the same coordinator and its task table.
        co_await run_heartbeat_stream(coordinator, *client);
    }
}

} // namespace

asio::awaitable<std::optional<std::string>> run_bridge(BridgeArgs args) {
    auto executor = co_await asio::this_coro::executor;
    Coordinator c;
    c.worker_id = make_worker_id();

    auto [status_tx, status_rx] = runtime::make_channel<pb::TaskStatus>();
    c.status_tx = std::move(status_tx);
    c.status_buffer = std::make_shared<StatusBuffer>();
    c.heartbeat_trigger = std::make_shared<HeartbeatTrigger>();

    // With a zero backlog length both backlog ends stay empty.
    if (args.backlog_length > 0) {
        auto [backlog_tx, backlog_rx] = runtime::make_channel<runtime::unit>(args.backlog_length);
        c.backlog_tx = std::move(backlog_tx);
        c.backlog_rx = std::move(backlog_rx);
    }

    auto [start_tx, start_rx] = runtime::make_channel<runtime::unit>();
    c.executor_start_tx = std::move(start_tx);
    auto [idle_tx, idle_rx] = runtime::make_channel<executor::Executor>();
    c.idle_executor_tx = std::move(idle_tx);
    c.idle_executor_rx = std::move(idle_rx);

    auto bound = co_await bind_registration_listener(args.executor_registration_addr);
    // This ends the process before anything is spawned, so no executor is started without a
    // listener.
    if (auto* error = std::get_if<std::string>(&bound)) exit_on_bind_failure(*error);

    runtime::spawn_detached(executor, executor::executor_spawner(std::move(std::get<0>(bound)),
                                                                 args.executor_registration_addr,
                                                                 std::move(start_rx), c.idle_executor_tx));
    // One token per executor; a failed send (the spawner is gone) is ignored.
    c.executor_start_tx.try_send_tokens(args.parallelism);

    runtime::spawn_detached(executor, status_collector(std::move(status_rx), c.heartbeat_trigger, c.status_buffer));

    // Moved only here, because the spawner call and the token count above still read args.
    c.args = std::move(args);
    co_await connection_loop(c);
    co_return std::nullopt;
}

} // namespace velmora::bridge
