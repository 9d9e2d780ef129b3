/*
 * Decodes a response body one frame at a time: read fills the five-byte prefix, checks it through
 * check_prefix once complete, then gathers the payload. A failure is kept in failure_, so later
 * read and finish calls repeat it. finish reports a cut-off frame only when a prefix has begun.
 */
#include "pb/grpc_frame_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::pb {

grpc_frame_reader::event grpc_frame_reader::read(std::span<const std::uint8_t>& input) {
    if (failure_) return *failure_;
    // The prefix may arrive split across calls, so prefix_length_ keeps the count of bytes
    // gathered so far.
    while (prefix_length_ < prefix_.size()) {
        if (input.empty()) return need_more{};
        prefix_[prefix_length_++] = input.front();
        input = input.subspan(1);
        if (prefix_length_ == prefix_.size()) {
            if (auto failure = check_prefix()) {
                failure_ = std::move(failure);
                return *failure_;
            }
        }
    }
    // A zero-length message reaches this point with missing 0 and is returned at once as an empty
    // vector.
    const std::size_t missing = message_length_ - message_.size();
    const std::size_t take = std::min(missing, input.size());
    message_.insert(message_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (message_.size() < message_length_) return need_more{};
    // Resetting prefix_length_ starts the next frame, and std::exchange hands over the buffer
    // while leaving message_ empty.
    prefix_length_ = 0;
    return std::exchange(message_, {});
}

std::optional<GrpcStatus> grpc_frame_reader::check_prefix() {
    const std::uint8_t flag = prefix_[0];
    if (flag == 1) {
        return GrpcStatus{grpc_code::internal,
                          "protocol error: received message with compressed-flag but no grpc-encoding was specified",
                          {}, {}};
    }
    if (flag != 0) {
        return GrpcStatus{grpc_code::internal,
                          fmt::format("protocol error: received message with invalid compression flag: {} "
                                      "(valid flags are 0 and 1)",
                                      flag),
                          {}, {}};
    }
    // Big-endian: the bytes 00 00 01 00 give a length of 256.
    message_length_ = (std::uint32_t{prefix_[1]} << 24) | (std::uint32_t{prefix_[2]} << 16) |
                      (std::uint32_t{prefix_[3]} << 8) | std::uint32_t{prefix_[4]};
    if (message_length_ > max_message_length) {
        return GrpcStatus{grpc_code::out_of_range,
                          fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes",
                                      message_length_, max_message_length),
                          {}, {}};
    }
    // The reserve is capped at 64 KiB, so a large declared length does not allocate all of it up
    // front.
    message_.reserve(std::min<std::size_t>(message_length_, 64 * 1024));
    return std::nullopt;
}

std::optional<GrpcStatus> grpc_frame_reader::finish() const {
    if (failure_) return failure_;
    if (prefix_length_ == 0) return std::nullopt;
    return GrpcStatus{grpc_code::internal, "Unexpected EOF decoding stream.", {}, {}};
}

} // namespace velmora::pb
