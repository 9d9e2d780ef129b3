/*
 * Opens the connection to the brenlock service and hands the call's operations to a shared
 * grpc_connection. connect checks the URL and its http scheme, resolves the host with a numeric
 * port, and tries each resolved address in turn with a close-on-exec socket. The first socket that
 * connects goes to a grpc_connection, whose open() sends the HTTP/2 preface, and only then is a
 * client built. heartbeat and next pass straight to the connection, and the destructor closes it.
 */
#include "pb/grpc_client.hpp"

#include "pb/grpc_connection.hpp"
#include "pb/grpc_url.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmora::pb {

namespace {

using connect_result = std::variant<std::unique_ptr<BrenlockClient>, ConnectionError>;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A connected socket, opened close-on-exec so executors never inherit it.
asio::awaitable<std::optional<asio::ip::tcp::socket>> connect_to(const asio::ip::tcp::endpoint& endpoint,
                                                                  asio::error_code& error) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    // The raw call sets SOCK_CLOEXEC when the descriptor is created; assign below gives it to the
    // asio socket, which owns it from then on.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        error = asio::error_code(errno, asio::system_category());
        co_return std::nullopt;
    }
    socket.assign(endpoint.protocol(), fd, error);
    if (error) {
        ::close(fd);
        co_return std::nullopt;
    }
    // as_tuple returns a failure as an error_code instead of throwing, so a refused address just
    // moves on to the next.
    auto [connect_error] = co_await socket.async_connect(endpoint, use_tuple);
    if (connect_error) {
        error = connect_error;
        co_return std::nullopt;
    }
    // Heartbeats are small and latency matters more than packet count.
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

} // namespace

BrenlockClient::BrenlockClient(std::shared_ptr<detail::grpc_connection> connection)
    : connection_(std::move(connection)) {}

// The connection's background coroutines hold their own shared_ptr to it, so it can outlive the
// client; close() is what ends them.
BrenlockClient::~BrenlockClient() { connection_->close(); }

asio::awaitable<connect_result> BrenlockClient::connect(std::string url) {
    UrlParseResult parsed = parse_service_url(url);
    if (!parsed.url) co_return ConnectionError{"invalid URL", {std::move(parsed.error)}};
    const ServiceUrl& service = *parsed.url;
    if (service.scheme != "http") {
        co_return ConnectionError{"transport error",
                                  {"TLS is not supported", "use an http:// URL to connect in plaintext"}};
    }

    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // numeric_service: the port is always a number, so no service-name lookup is done.
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(
        service.host, std::to_string(service.port), asio::ip::resolver_base::numeric_service, use_tuple);
    if (resolve_error) co_return ConnectionError{"transport error", {"dns error", describe_error(resolve_error)}};
    if (endpoints.empty()) co_return ConnectionError{"transport error", {"dns error", "no address found"}};

    asio::error_code last_error;
    // last_error keeps only the last address's failure, which is what the final error reports. An
    // address that connects but fails open() returns that failure at once, and later addresses are
    // not tried.
    for (const auto& entry : endpoints) {
        auto socket = co_await connect_to(entry.endpoint(), last_error);
        if (!socket) continue;
        auto connection = std::make_shared<detail::grpc_connection>(std::move(*socket), service.authority);
        if (auto failure = co_await connection->open()) co_return std::move(*failure);
        co_return std::make_unique<BrenlockClient>(std::move(connection));
    }
    co_return ConnectionError{"transport error", {"tcp connect error", describe_error(last_error)}};
}

asio::awaitable<std::optional<GrpcStatus>> BrenlockClient::heartbeat(RequestSource outgoing) {
    return connection_->start_call(std::move(outgoing));
}

asio::awaitable<NextResult> BrenlockClient::next() { return connection_->next(); }

} // namespace velmora::pb
