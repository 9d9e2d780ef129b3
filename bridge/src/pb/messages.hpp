#pragma once
// The four messages of the brenlock Heartbeat call, with their protobuf
// codec and one-line log rendering.
//
// Hand-written rather than generated: the decode error texts and the log
// rendering are part of the agent's observable behaviour, and generated code
// cannot produce them. Encoding covers only what the agent sends
// (HeartbeatRequest), decoding only what it receives (HeartbeatResponse).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::pb {

struct TaskStatus {
    std::string task_id;
    std::string namespace_;  // `namespace` on the wire
    std::string workflow_id;
    std::int32_t phase = 0;
    std::string reason;
};

struct Capacity {
    std::int32_t execution_count = 0;
    std::int32_t execution_limit = 0;
    std::int32_t backlog_count = 0;
    std::int32_t backlog_limit = 0;
};

struct HeartbeatRequest {
    std::string worker_id;
    std::string queue_id;
    std::optional<Capacity> capacity;
    std::vector<TaskStatus> task_statuses;
};

enum class Operation : std::int32_t { Ack = 0, Assign = 1, Delete = 2 };

struct HeartbeatResponse {
    std::string task_id;
    std::string namespace_;
    std::string workflow_id;
    std::vector<std::string> cmd;
    std::int32_t operation = 0;  // raw wire value; any number survives decoding

    // Ack, Assign or Delete; nullopt for any other number.
    std::optional<Operation> known_operation() const;
};

// Encoded lengths, computed by the same rules as the encoder.
std::size_t encoded_length(const Capacity& message);
std::size_t encoded_length(const TaskStatus& message);
std::size_t encoded_length(const HeartbeatRequest& message);

// Appends the encoding of `message` to `out`, in one pass. The buffer grows
// once, to exactly what it needs: a caller that reserved room for a frame
// prefix plus encoded_length(message) sees no reallocation.
void encode(const HeartbeatRequest& message, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode(const HeartbeatRequest& message);

// Decodes a HeartbeatResponse, or gives the full error text
// ("failed to decode Protobuf message: ...").
struct DecodeResult {
    std::optional<HeartbeatResponse> message;
    std::string error;  // set when message is empty
};
DecodeResult decode_heartbeat_response(std::span<const std::uint8_t> bytes);

// One-line log rendering, no trailing newline.
std::string render(const TaskStatus& message);
std::string render(const Capacity& message);
std::string render(const HeartbeatRequest& message);
std::string render(const HeartbeatResponse& message);

// The quoted form of a string: double quotes with backslash escapes, as in
// the renderings above. Bytes that are not UTF-8 (never the case for decoded
// fields) show as \xNN.
std::string quoted(std::string_view text);
// Exact matches, so that an unqualified call on a std::string or a literal
// picks this function over std::quoted found through argument lookup.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

} // namespace velmora::pb
