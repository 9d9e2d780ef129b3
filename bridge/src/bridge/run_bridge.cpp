#include "bridge/run_bridge.hpp"

namespace velmora::bridge {

asio::awaitable<std::optional<std::string>> run_bridge(BridgeArgs) {
    co_return std::nullopt;
}

} // namespace velmora::bridge
