#pragma once
// The outgoing half of one Heartbeat stream: a request at every tick of the
// heartbeat timer and whenever the status collector asks for one.

#include "bridge/shared_state.hpp"
#include "pb/messages.hpp"
#include "runtime/ticker.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmora::bridge {

// The capacity a request reports. Limits are cut to their low 32 bits and
// the busy count is computed modulo 2^32, as the service expects.
pb::Capacity compute_capacity(std::size_t parallelism, std::size_t idle_executors,
                              std::size_t backlog_length, std::size_t backlog_count);

// Select event: the trigger is pending. Arming stores the waiter's waker in
// the trigger so the collector can wake it.
class TriggerEvent {
public:
    explicit TriggerEvent(HeartbeatTrigger& trigger) : trigger_(trigger) {}

    bool try_take();

    class Registration {
    public:
        Registration(HeartbeatTrigger& trigger, runtime::waker& w);
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&&) = delete;
        ~Registration();

    private:
        HeartbeatTrigger* trigger_;
        runtime::waker* waker_;
    };
    Registration arm(runtime::waker& w) { return {trigger_, w}; }

private:
    HeartbeatTrigger& trigger_;
};

class RequestStream {
public:
    explicit RequestStream(Coordinator& coordinator) : coordinator_(coordinator) {}

    // Waits for the next tick or trigger and builds the request.
    asio::awaitable<pb::HeartbeatRequest> next();

private:
    pb::HeartbeatRequest build_request();

    Coordinator& coordinator_;
    std::optional<runtime::ticker> timer_;  // created at the first pull
};

} // namespace velmora::bridge
