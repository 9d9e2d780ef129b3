/*
 * Builds the text of a connection failure: render joins the kind and the causes, and
 * describe_error turns one Asio error into a cause.
 */
#include "pb/grpc_connection_error.hpp"

#include <asio/error.hpp>

#include <fmt/format.h>

namespace velmora::pb {

std::string ConnectionError::render() const {
    std::string out = kind;
    for (const auto& cause : causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

std::string describe_error(const asio::error_code& error) {
    if (error == asio::error::eof) return "connection closed by the peer";
    // Other categories get the plain message with no numeric suffix.
    if (error.category() == asio::system_category()) {
        return fmt::format("{} (os error {})", error.message(), error.value());
    }
    return error.message();
}

} // namespace velmora::pb
