#pragma once
// Helpers for the codec tests: hex byte strings, and a writer for the
// service's side of the wire (the agent itself never encodes a response).

#include "pb/messages.hpp"

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::pb {

inline bool operator==(const HeartbeatResponse& a, const HeartbeatResponse& b) {
    return a.task_id == b.task_id && a.namespace_ == b.namespace_ &&
           a.workflow_id == b.workflow_id && a.cmd == b.cmd && a.operation == b.operation;
}

// gtest prints values through this when an assertion fails.
inline void PrintTo(const HeartbeatResponse& message, std::ostream* out) {
    *out << render(message);
}

} // namespace velmora::pb

namespace velmora::pb::test {

using bytes = std::vector<std::uint8_t>;

// "0A 01 77" -> {0x0A, 0x01, 0x77}; blanks are ignored.
inline bytes from_hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

inline std::string to_hex(const bytes& data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

inline void append_varint(bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void append_key(bytes& out, std::uint32_t field, std::uint8_t wire) {
    append_varint(out, std::uint64_t{field} << 3 | wire);
}

inline void append_string_field(bytes& out, std::uint32_t field, std::string_view value) {
    append_key(out, field, 2);
    append_varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

inline void append_varint_field(bytes& out, std::uint32_t field, std::uint64_t value) {
    append_key(out, field, 0);
    append_varint(out, value);
}

// Encodes a response field by field as a service would, writing every
// field (even empty ones, which a peer may do). `prefixes`, when given,
// receives after each field the offset reached and what the bytes so far
// decode to.
using prefix_list = std::vector<std::pair<std::size_t, HeartbeatResponse>>;

inline bytes encode_response(const HeartbeatResponse& message, prefix_list* prefixes = nullptr) {
    bytes out;
    HeartbeatResponse so_far;
    auto mark = [&] {
        if (prefixes) prefixes->emplace_back(out.size(), so_far);
    };
    mark();
    append_string_field(out, 1, message.task_id);
    so_far.task_id = message.task_id;
    mark();
    append_string_field(out, 2, message.namespace_);
    so_far.namespace_ = message.namespace_;
    mark();
    append_string_field(out, 3, message.workflow_id);
    so_far.workflow_id = message.workflow_id;
    mark();
    for (const std::string& argument : message.cmd) {
        append_string_field(out, 4, argument);
        so_far.cmd.push_back(argument);
        mark();
    }
    append_varint_field(out, 5, static_cast<std::uint64_t>(std::int64_t{message.operation}));
    so_far.operation = message.operation;
    mark();
    return out;
}

} // namespace velmora::pb::test
