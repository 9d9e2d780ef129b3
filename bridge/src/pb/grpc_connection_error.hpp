#pragma once
// Why a connection to the service could not be made or was lost: a kind and
// the chain of causes, outermost first.

#include <asio/error_code.hpp>

#include <string>
#include <vector>

namespace velmora::pb {

struct ConnectionError {
    std::string kind;                 // "invalid URL", "transport error"
    std::vector<std::string> causes;  // outermost first

    // The kind and the causes joined by ": ", for example
    // `transport error: tcp connect error: Connection refused (os error 111)`.
    std::string render() const;
};

// An Asio error as a cause: the system's description, with " (os error N)"
// for operating-system errors.
std::string describe_error(const asio::error_code& error);

} // namespace velmora::pb
