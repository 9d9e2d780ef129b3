#pragma once
// The service's half of the Heartbeat codec, which the agent never needs:
// encoding responses and decoding requests. Only what the benchmark service
// reads and writes; the decoded request points into the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::bench {

struct status_view {
    std::string_view task_id;
    std::int32_t phase = 0;
    std::string_view reason;
};

struct request_view {
    bool has_capacity = false;
    std::int32_t execution_count = 0;
    std::int32_t execution_limit = 0;
    std::int32_t backlog_count = 0;
    std::int32_t backlog_limit = 0;
    std::vector<status_view> statuses;  // reused between decodes
};

// False on malformed input. Unknown fields are skipped.
bool decode_request(std::span<const std::uint8_t> bytes, request_view& out);

inline constexpr std::int32_t op_ack = 0;
inline constexpr std::int32_t op_assign = 1;
inline constexpr std::int32_t op_delete = 2;

// Appends one gRPC-framed HeartbeatResponse (5-byte prefix, then the
// message) to `out`.
void append_response(std::vector<std::uint8_t>& out, std::string_view task_id, std::string_view namespace_,
                     std::string_view workflow_id, std::initializer_list<std::string_view> cmd,
                     std::int32_t operation);

// The same, for a message already encoded without its prefix.
void append_framed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message);

} // namespace velmora::bench
