#pragma once
// The gRPC length-prefixed message framing of a response body: a flag byte,
// a 4-byte big-endian length, then the message. Bytes in, one complete
// message or a failure status out; no I/O, so it can be fed byte by byte.

#include "pb/grpc_status.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace velmora::pb {

class grpc_frame_reader {
public:
    // Longest message accepted; a longer one fails as soon as its prefix is
    // read, before any of it is buffered.
    static constexpr std::uint32_t max_message_length = 4 * 1024 * 1024;

    struct need_more {};
    using event = std::variant<need_more, std::vector<std::uint8_t>, GrpcStatus>;

    // Takes bytes from the front of `input` (advancing it) until one message
    // is complete, then stops so the rest stays with the caller. A failure is
    // final: every later call returns it again and takes no bytes.
    event read(std::span<const std::uint8_t>& input);

    // The body ended: a failure when it ended inside a frame.
    std::optional<GrpcStatus> finish() const;

private:
    std::optional<GrpcStatus> check_prefix();

    std::array<std::uint8_t, 5> prefix_{};
    std::size_t prefix_length_ = 0;
    std::uint32_t message_length_ = 0;
    std::vector<std::uint8_t> message_;
    std::optional<GrpcStatus> failure_;
};

} // namespace velmora::pb
