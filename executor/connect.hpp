#pragma once
// Connecting to the bridge's registration address.

#include <string>
#include <variant>

namespace velmora::executor_program {

// A connected, close-on-exec TCP socket to "host:port" or "[v6]:port", or
// the error text of the last address tried.
std::variant<int, std::string> connect_to(const std::string& address);

} // namespace velmora::executor_program
