#pragma once
// The two messages of the executor connection and their payload encoding:
// little-endian numbers, 64-bit lengths and counts, a tag byte for an
// optional value. No I/O here.

#include "executor/frame.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velmora::executor {

inline constexpr const char* unexpected_end_text = "unexpected end of payload";

struct ExecutorResponse {
    std::int32_t phase = 0;
    std::optional<std::string> reason;
    friend bool operator==(const ExecutorResponse&, const ExecutorResponse&) = default;
};

// A whole frame (prefix and payload) carrying an ExecutorRequest for `cmd`,
// allocated once at its exact size; "frame size too big", before anything
// is allocated, when the payload would exceed the limit.
std::variant<std::vector<std::uint8_t>, ConnectionError> encode_request_frame(const std::vector<std::string>& cmd);

// An ExecutorResponse payload; bytes after the reason are ignored.
std::variant<ExecutorResponse, ConnectionError> decode_response(std::span<const std::uint8_t> payload);

// The executor's side: the response frame, and the command of a request.
std::variant<std::vector<std::uint8_t>, ConnectionError> encode_response_frame(const ExecutorResponse& response);
std::variant<std::vector<std::string>, ConnectionError> decode_request(std::span<const std::uint8_t> payload);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

} // namespace velmora::executor
