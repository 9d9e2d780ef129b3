#pragma once
// The status that ends a Heartbeat call, as the client reports it: a gRPC
// code with its message, plus what the service attached to it. Also the
// rules that turn HTTP-level outcomes (an HTTP status without grpc-status, a
// reset stream) into gRPC codes, as published for gRPC over HTTP/2.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::pb {

namespace grpc_code {
inline constexpr int ok = 0;
inline constexpr int cancelled = 1;
inline constexpr int unknown = 2;
inline constexpr int invalid_argument = 3;
inline constexpr int deadline_exceeded = 4;
inline constexpr int not_found = 5;
inline constexpr int already_exists = 6;
inline constexpr int permission_denied = 7;
inline constexpr int resource_exhausted = 8;
inline constexpr int failed_precondition = 9;
inline constexpr int aborted = 10;
inline constexpr int out_of_range = 11;
inline constexpr int unimplemented = 12;
inline constexpr int internal = 13;
inline constexpr int unavailable = 14;
inline constexpr int data_loss = 15;
inline constexpr int unauthenticated = 16;
} // namespace grpc_code

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct GrpcStatus {
    int code = grpc_code::unknown;
    std::string message;
    std::vector<std::uint8_t> details;  // grpc-status-details-bin, base64-decoded
    Metadata metadata;                  // the response's own headers and trailers

    // `status: Unavailable (14), message: "...", details: [], metadata: {}`
    std::string render() const;
};

// "Unavailable" for 14; "Unknown" for numbers outside the code table.
std::string_view grpc_code_name(int code);

// The status for a response that ended without grpc-status and with an HTTP
// status other than 200.
GrpcStatus status_from_http_status(int http_status);

// The status for a stream closed by RST_STREAM (or by the HTTP/2 layer) with
// `h2_error_code` before the response ended.
int code_from_h2_error(std::uint32_t h2_error_code);

// A grpc-status header value: decimal digits only. Numbers outside the code
// table count as Unknown, as gRPC asks of clients.
std::optional<int> parse_grpc_status(std::string_view value);

// grpc-message is percent-encoded; a '%' not followed by two hex digits is
// kept as it is.
std::string percent_decode(std::string_view text);

// Standard base64 with or without padding; nullopt when malformed.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace velmora::pb
