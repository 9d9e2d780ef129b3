#pragma once
// The client of the brenlock Heartbeat call: one plaintext HTTP/2
// connection (prior knowledge) carrying one bidirectional gRPC stream.
//
// Calling order: connect, heartbeat once, then next until it gives
// EndOfStream or a GrpcStatus. Dropping the client ends the call (its
// outgoing stream is cancelled and released) and closes the connection.

#include "pb/grpc_connection_error.hpp"
#include "pb/grpc_status.hpp"
#include "pb/messages.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velmora::pb {

namespace detail {
class grpc_connection;
}

struct EndOfStream {};

using NextResult = std::variant<HeartbeatResponse, EndOfStream, GrpcStatus>;

// The outgoing stream: each call yields the next request, waiting as long as
// it likes. It is pulled by the client's background pump, one call at a time
// and only when HTTP/2 flow control can take another message. When the call
// ends, a pull in progress is cancelled (its awaits throw operation_aborted)
// and the function object is released.
using RequestSource = std::function<asio::awaitable<HeartbeatRequest>()>;

inline constexpr const char* heartbeat_path = "/brenlock.Brenlock/Heartbeat";
inline constexpr const char* client_user_agent = "velmora-bridge/0.1";

class BrenlockClient {
public:
    // Parses the URL, resolves the host, connects over TCP trying each
    // address in order, and sends the HTTP/2 preface and SETTINGS.
    static asio::awaitable<std::variant<std::unique_ptr<BrenlockClient>, ConnectionError>> connect(
        std::string url);

    // Starts the call: the request body starts at once (the first request
    // goes out before any response header), then waits for the response
    // headers. Gives the refusal status, or nullopt when the call is open.
    asio::awaitable<std::optional<GrpcStatus>> heartbeat(RequestSource outgoing);

    // The next response, the clean end of the stream, or the failure that
    // ended it. Once the call has ended, every call gives that same end.
    // Safe to abandon while it waits: nothing is taken until it returns.
    asio::awaitable<NextResult> next();

    ~BrenlockClient();
    BrenlockClient(const BrenlockClient&) = delete;
    BrenlockClient& operator=(const BrenlockClient&) = delete;

    explicit BrenlockClient(std::shared_ptr<detail::grpc_connection> connection);

private:
    std::shared_ptr<detail::grpc_connection> connection_;
};

} // namespace velmora::pb
