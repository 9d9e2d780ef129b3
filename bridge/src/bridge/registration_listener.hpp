#pragma once
// Binding the TCP port on which executors register.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>
#include <variant>

namespace velmora::bridge {

// Binds a listener on `address`: a literal "ip:port" or "[ipv6]:port", or a
// "host:port" resolved on an auxiliary thread. Each address is tried in
// order; the error text of the last attempt is returned when none works.
asio::awaitable<std::variant<asio::ip::tcp::acceptor, std::string>>
bind_registration_listener(std::string address);

// The "host", "port" split of an address text, or the error text.
struct HostPort {
    std::string host;
    std::uint16_t port;
};
std::variant<HostPort, std::string> split_host_port(const std::string& address);

} // namespace velmora::bridge
