/*
 * Runs one Heartbeat call: the outgoing side pulls requests from a RequestStream, and each
 * incoming response is handed to dispatch before the next one is read. A refused call, a gRPC
 * status or an ordinary end of the stream returns from the coroutine.
 */
#include "bridge/heartbeat.hpp"

#include "bridge/dispatch.hpp"
#include "bridge/request_stream.hpp"
#include "logging.hpp"

#include <asio/this_coro.hpp>

#include <memory>
#include <variant>

namespace velmora::bridge {

asio::awaitable<void> run_heartbeat_stream(Coordinator& coordinator, pb::BrenlockClient& client) {
    auto& log = logging::logger("velmora_bridge::bridge");
    auto executor = co_await asio::this_coro::executor;

    // The shared_ptr copied into the lambda keeps the stream alive for as long as the client holds
    // the source, past this frame.
    auto requests = std::make_shared<RequestStream>(coordinator);
    pb::RequestSource outgoing = [requests]() { return requests->next(); };
    if (auto refused = co_await client.heartbeat(std::move(outgoing))) {
        log.warn("failed to send heartbeat '{}'", refused->render());
        co_return;
    }

    for (;;) {
        pb::NextResult next = co_await client.next();
        if (auto* response = std::get_if<pb::HeartbeatResponse>(&next)) {
            dispatch(coordinator, executor, std::move(*response));
        } else if (auto* status = std::get_if<pb::GrpcStatus>(&next)) {
            log.warn("failed to retrieve heartbeat response '{}'", status->render());
            co_return;
        } else {
            // The remaining alternative of the result is a plain end of stream and is not logged.
            co_return;
        }
    }
}

} // namespace velmora::bridge
