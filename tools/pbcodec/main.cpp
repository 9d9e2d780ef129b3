// velmora-pbcodec: the Heartbeat message codec as a line filter.
//
//   velmora-pbcodec encode-request
//     Each input line describes a HeartbeatRequest; each output line is its
//     encoding in hex. A line is blank-separated tokens:
//       worker_id queue_id capacity count {task_id namespace workflow_id phase reason}*count
//     Strings are their bytes in hex, or "-" for the empty string; capacity is
//     "none" or four comma-separated integers.
//
//   velmora-pbcodec decode-response
//     Each input line is a HeartbeatResponse in hex (an empty line is the
//     empty message); each output line is a JSON object with the decoded
//     fields and the log rendering, or with the decode error.
//
// Hex on both sides keeps arbitrary bytes safe in a line-oriented pipe.

#include "pb/messages.hpp"

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velmora::pb::Capacity;
using velmora::pb::HeartbeatRequest;
using velmora::pb::TaskStatus;

// Turns each pair of hex digits into one byte, accepting either letter case, so "0aFF" gives
// {0x0a, 0xff}. Odd-length text is rejected, and empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
        // The end check also rejects a pair whose second character is not a hex digit, such as "a
        // ", which from_chars would otherwise accept as the single digit "a".
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    }
    return out;
}

// Writes two lower-case digits per byte, high nibble first, so 0x3c becomes "3c". It never fails.
std::string to_hex(const std::vector<std::uint8_t>& data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * data.size());
    for (std::uint8_t byte : data) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

// "-" is the only way to write the empty string, because decoded-empty hex is rejected. That gives
// every string exactly one spelling.
std::optional<std::string> parse_string(std::string_view token) {
    if (token == "-") return std::string();
    auto data = parse_hex(token);
    if (!data || data->empty()) return std::nullopt;
    return std::string(data->begin(), data->end());
}

// Accepts only decimal digits with an optional leading '-', and the whole token must be used. A
// value outside int32 range makes from_chars report out of range, so the token is rejected rather
// than truncated.
std::optional<std::int32_t> parse_int32(std::string_view token) {
    std::int32_t value;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

// The outer optional reports whether parsing succeeded, and the inner one whether a capacity was
// given. So "none" succeeds with an empty inner value.
std::optional<std::optional<Capacity>> parse_capacity(std::string_view token) {
    if (token == "none") return std::optional<Capacity>();
    std::int32_t values[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const auto comma = token.find(',');
        // Each of the first three values must be followed by a comma, and the fourth must not be.
        // For "1,2,3", the value at i=2 finds no comma and fails. For "1,2,3,4,5", i=3 finds a
        // comma and fails.
        if ((i < 3) == (comma == std::string_view::npos)) return std::nullopt;
        auto value = parse_int32(token.substr(0, comma));
        if (!value) return std::nullopt;
        values[i] = *value;
        // At i=3, substr(0, npos) has already taken the whole remainder, so nothing is left to
        // carry forward.
        token = i < 3 ? token.substr(comma + 1) : std::string_view();
    }
    return Capacity{values[0], values[1], values[2], values[3]};
}

// Tokens are split by stream extraction, so any run of whitespace separates them. An empty or
// blank line fails the first read and counts as malformed.
std::optional<HeartbeatRequest> parse_request(const std::string& line) {
    std::istringstream tokens(line);
    std::string worker, queue, capacity, count_token;
    if (!(tokens >> worker >> queue >> capacity >> count_token)) return std::nullopt;
    HeartbeatRequest request;
    auto worker_id = parse_string(worker);
    auto queue_id = parse_string(queue);
    auto capacity_value = parse_capacity(capacity);
    auto count = parse_int32(count_token);
    // All four header tokens are parsed before any is checked. A negative count is refused here,
    // while a count larger than the number of task groups fails at the read inside the loop.
    if (!worker_id || !queue_id || !capacity_value || !count || *count < 0) return std::nullopt;
    request.worker_id = std::move(*worker_id);
    request.queue_id = std::move(*queue_id);
    request.capacity = *capacity_value;
    for (std::int32_t i = 0; i < *count; ++i) {
        std::string task, ns, workflow, phase, reason;
        // Phase is any int32 and is not range-checked against any set of values.
        if (!(tokens >> task >> ns >> workflow >> phase >> reason)) return std::nullopt;
        auto task_id = parse_string(task);
        auto namespace_ = parse_string(ns);
        auto workflow_id = parse_string(workflow);
        auto phase_value = parse_int32(phase);
        auto reason_text = parse_string(reason);
        if (!task_id || !namespace_ || !workflow_id || !phase_value || !reason_text) return std::nullopt;
        request.task_statuses.push_back(
            TaskStatus{std::move(*task_id), std::move(*namespace_), std::move(*workflow_id),
                       *phase_value, std::move(*reason_text)});
    }
    std::string extra;
    // Leftover tokens after the declared task groups make the whole line malformed.
    if (tokens >> extra) return std::nullopt;
    return request;
}

// JSON string of UTF-8 text (decoded fields always are).
std::string json_string(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Non-hex input and decoder failures both yield a one-field error object instead of failing the
// run. An empty line becomes an empty byte vector and is passed to the decoder.
std::string decode_to_json(const std::string& line) {
    auto data = parse_hex(line);
    if (!data) return "{\"error\": \"input is not hex\"}";
    const auto result = velmora::pb::decode_heartbeat_response(*data);
    if (!result.message) return "{\"error\": " + json_string(result.error) + "}";
    const auto& message = *result.message;
    std::string out = "{\"task_id\": " + json_string(message.task_id) +
                      ", \"namespace\": " + json_string(message.namespace_) +
                      ", \"workflow_id\": " + json_string(message.workflow_id) + ", \"cmd\": [";
    for (std::size_t i = 0; i < message.cmd.size(); ++i) {
        if (i != 0) out += ", ";
        out += json_string(message.cmd[i]);
    }
    // The operation is written as a bare JSON integer.
    out += "], \"operation\": " + std::to_string(message.operation) +
           ", \"render\": " + json_string(velmora::pb::render(message)) + "}";
    return out;
}

// Stops at the first malformed line with exit status 1. Encodings already written for earlier
// lines stay on stdout.
int encode_requests() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto request = parse_request(line);
        if (!request) {
            std::cerr << "velmora-pbcodec: malformed request line: " << velmora::pb::quoted(line) << '\n';
            return 1;
        }
        std::cout << to_hex(velmora::pb::encode(*request)) << '\n';
    }
    return 0;
}

// Always returns 0, because each bad line is reported inside its own output object.
int decode_responses() {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << decode_to_json(line) << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Exactly one argument selects a mode. No argument, an unknown word or extra arguments lead to
    // the usage message and exit status 2.
    const std::string_view command = argc == 2 ? argv[1] : "";
    if (command == "encode-request") return encode_requests();
    if (command == "decode-response") return decode_responses();
    std::cerr << "usage: velmora-pbcodec encode-request|decode-response  (lines on stdin)\n";
    return 2;
}
