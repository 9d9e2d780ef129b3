/*
 * Turns an address text into a listening TCP acceptor. A literal IP address is used as is; any
 * other text is split at its last colon and resolved with getaddrinfo on a one-thread pool, so the
 * calling executor never blocks. Each endpoint is then tried in order with raw socket calls, and
 * the first descriptor that binds and listens is wrapped in an acceptor on the caller's executor.
 */
#include "bridge/registration_listener.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace velmora::bridge {
namespace {

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

// A literal socket address: dotted IPv4 and port, or bracketed IPv6 and port.
std::optional<asio::ip::tcp::endpoint> parse_literal(const std::string& address) {
    std::string host;
    std::string port_text;
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find("]:");
        if (close == std::string::npos) return std::nullopt;
        host = address.substr(1, close - 1);
        port_text = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = address.substr(0, colon);
        port_text = address.substr(colon + 1);
    }
    std::error_code error;
    const auto ip = asio::ip::make_address(host, error);
    // Brackets must match the family: a bracketed IPv4 address or a bare IPv6 address is rejected.
    // The empty case never reaches front(), as rfind returned npos above.
    if (error || (address.front() == '[') != ip.is_v6()) return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, parse_error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port must be all digits and fit 16 bits, so "99999" or "80x" is rejected.
    if (parse_error != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
        return std::nullopt;
    }
    return asio::ip::tcp::endpoint(ip, port);
}

struct Resolved {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::string error;
};

// getaddrinfo blocks, so it runs on an auxiliary thread.
Resolved resolve_blocking(const HostPort& target) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG limits results to the address families configured on this host.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(target.port);
    const int status = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &list);
    Resolved result;
    if (status != 0) {
        // EAI_SYSTEM means the cause is in errno, so its OS text is used instead of gai_strerror.
        const std::string reason = status == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(status);
        result.error = "failed to lookup address information: " + reason;
        return result;
    }
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        asio::ip::tcp::endpoint endpoint;
        // An address longer than the endpoint's storage is skipped rather than copied.
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        result.endpoints.push_back(endpoint);
    }
    freeaddrinfo(list);
    return result;
}

asio::awaitable<Resolved> resolve(const HostPort& target) {
    auto home = co_await asio::this_coro::executor;
    asio::thread_pool resolver_thread(1);
    // Resumes on the pool's single thread, so the blocking lookup runs off the caller's executor.
    co_await asio::post(resolver_thread.get_executor(), asio::use_awaitable);
    Resolved result = resolve_blocking(target);
    co_await asio::post(home, asio::use_awaitable);
    // Join runs only after control is back on the home executor, so it waits for the pool thread
    // to finish rather than joining from that thread.
    resolver_thread.join();
    co_return result;
}

// One attempt: a non-blocking, close-on-exec socket with SO_REUSEADDR,
// bound and listening with a backlog of 1024.
std::variant<int, std::string> listen_on(const asio::ip::tcp::endpoint& endpoint) {
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error_text(errno);
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || ::listen(fd, 1024) != 0) {
        // errno is saved before close, which could overwrite it.
        const int code = errno;
        ::close(fd);
        return os_error_text(code);
    }
    // The caller takes ownership of the descriptor; here it is handed to the acceptor.
    return fd;
}

} // namespace

std::variant<HostPort, std::string> split_host_port(const std::string& address) {
    // Splits at the last colon, so "example.com:8080" gives "example.com" and 8080, and a text
    // without a colon is rejected.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::string("invalid socket address");
    const std::string port_text = address.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size()) {
        return std::string("invalid port value");
    }
    return HostPort{address.substr(0, colon), port};
}

asio::awaitable<std::variant<asio::ip::tcp::acceptor, std::string>>
bind_registration_listener(std::string address) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (auto literal = parse_literal(address)) {
        endpoints.push_back(*literal);
    } else {
        auto split = split_host_port(address);
        if (auto* error = std::get_if<std::string>(&split)) co_return *error;
        Resolved resolved = co_await resolve(std::get<HostPort>(split));
        if (!resolved.error.empty()) co_return resolved.error;
        endpoints = std::move(resolved.endpoints);
    }

    // Only returned when the endpoint list is empty; otherwise it holds the last attempt's error.
    std::string last_error = "could not resolve to any address";
    for (const auto& endpoint : endpoints) {
        auto attempt = listen_on(endpoint);
        if (auto* error = std::get_if<std::string>(&attempt)) {
            last_error = *error;
            continue;
        }
        // The acceptor is created over the already listening descriptor, with the endpoint's
        // protocol.
        co_return asio::ip::tcp::acceptor(executor, endpoint.protocol(), std::get<int>(attempt));
    }
    co_return last_error;
}

} // namespace velmora::bridge
