/*
 * Encodes and decodes the messages inside executor frames. Integers are little-endian, unlike the
 * big-endian frame prefix, and each string is a u64 length followed by its bytes. A request is a
 * u64 element count and then the strings; a response is an i32 phase, a tag byte (0 for no reason,
 * 1 for a reason) and, after tag 1, the reason string. Encoders size the payload exactly first;
 * decoders bound every length by the bytes left.
 */
#include "executor/messages.hpp"

#include "utf8.hpp"

#include <fmt/format.h>

#include <cstring>

namespace velmora::executor {

namespace {

class payload_writer {
public:
    // The caller must pass the exact payload size: the put methods write with no bounds checks,
    // starting right after the 4-byte prefix.
    explicit payload_writer(std::size_t payload_size) : bytes_(4 + payload_size) {
        put_frame_prefix(bytes_.data(), payload_size);
    }
    void u64(std::uint64_t value) {
        // Least significant byte first.
        for (int i = 0; i < 8; ++i) bytes_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void i32(std::int32_t value) {
        // Casting to unsigned keeps the two's-complement bit pattern, so negative phases
        // round-trip.
        const auto bits = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) bytes_[at_++] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    void byte(std::uint8_t value) { bytes_[at_++] = value; }
    void text(const std::string& value) {
        u64(value.size());
        std::memcpy(bytes_.data() + at_, value.data(), value.size());
        at_ += value.size();
    }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 4;
};

// Every take checks what remains first, so a length read from the peer
// never drives an allocation or a read past the payload.
class payload_reader {
public:
    explicit payload_reader(std::span<const std::uint8_t> payload) : rest_(payload) {}

    bool u64(std::uint64_t& out) {
        if (rest_.size() < 8) return false;
        out = 0;
        for (int i = 0; i < 8; ++i) out |= std::uint64_t{rest_[i]} << (8 * i);
        rest_ = rest_.subspan(8);
        return true;
    }
    bool i32(std::int32_t& out) {
        if (rest_.size() < 4) return false;
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= std::uint32_t{rest_[i]} << (8 * i);
        out = static_cast<std::int32_t>(bits);
        rest_ = rest_.subspan(4);
        return true;
    }
    bool byte(std::uint8_t& out) {
        if (rest_.empty()) return false;
        out = rest_[0];
        rest_ = rest_.subspan(1);
        return true;
    }
    bool bytes(std::uint64_t count, std::span<const std::uint8_t>& out) {
        // The comparison uses the 64-bit count before narrowing, so a huge length from the peer
        // fails here instead of being truncated.
        if (rest_.size() < count) return false;
        out = rest_.first(static_cast<std::size_t>(count));
        rest_ = rest_.subspan(static_cast<std::size_t>(count));
        return true;
    }
    std::size_t remaining() const { return rest_.size(); }

private:
    std::span<const std::uint8_t> rest_;
};

std::string as_string(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

std::variant<std::vector<std::uint8_t>, ConnectionError> encode_request_frame(const std::vector<std::string>& cmd) {
    // Starts at 8 for the element count.
    std::size_t size = 8;
    for (const auto& arg : cmd) {
        // Stops at the first string past the limit, so the sum cannot wrap.
        if (arg.size() > max_frame_size || (size += 8 + arg.size()) > max_frame_size)
            return ConnectionError{frame_too_big_text};
    }
    // Example: {"ab"} gives 8 + (8 + 2) = 18 payload bytes, a 22-byte frame.
    payload_writer out(size);
    out.u64(cmd.size());
    for (const auto& arg : cmd) out.text(arg);
    return out.take();
}

std::variant<ExecutorResponse, ConnectionError> decode_response(std::span<const std::uint8_t> payload) {
    payload_reader in(payload);
    ExecutorResponse response;
    std::uint8_t tag = 0;
    // A payload shorter than five bytes ends here.
    if (!in.i32(response.phase) || !in.byte(tag)) return ConnectionError{unexpected_end_text};
    if (tag == 0) return response;
    // Any tag other than 0 or 1 is rejected, naming the byte's value.
    if (tag != 1) return ConnectionError{fmt::format("invalid option tag: {}", tag)};
    std::uint64_t length = 0;
    std::span<const std::uint8_t> text;
    if (!in.u64(length) || !in.bytes(length, text)) return ConnectionError{unexpected_end_text};
    // Strings are checked as UTF-8 before becoming std::string.
    if (!is_valid_utf8(text)) return ConnectionError{"invalid UTF-8 in reason"};
    response.reason = as_string(text);
    return response;
}

std::variant<std::vector<std::uint8_t>, ConnectionError> encode_response_frame(const ExecutorResponse& response) {
    std::size_t size = 5;
    if (response.reason) {
        // 13 is the 5 fixed bytes plus the 8-byte length, so a reason of max_frame_size - 13 bytes
        // makes a payload of exactly max_frame_size.
        if (response.reason->size() > max_frame_size - 13) return ConnectionError{frame_too_big_text};
        size += 8 + response.reason->size();
    }
    payload_writer out(size);
    out.i32(response.phase);
    out.byte(response.reason ? 1 : 0);
    if (response.reason) out.text(*response.reason);
    return out.take();
}

std::variant<std::vector<std::string>, ConnectionError> decode_request(std::span<const std::uint8_t> payload) {
    payload_reader in(payload);
    std::uint64_t count = 0;
    if (!in.u64(count)) return ConnectionError{unexpected_end_text};
    // Each element takes at least its 8 length bytes.
    if (count > in.remaining() / 8) return ConnectionError{unexpected_end_text};
    std::vector<std::string> cmd;
    cmd.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = 0;
        std::span<const std::uint8_t> text;
        if (!in.u64(length) || !in.bytes(length, text)) return ConnectionError{unexpected_end_text};
        if (!is_valid_utf8(text)) return ConnectionError{"invalid UTF-8 in command"};
        cmd.push_back(as_string(text));
    }
    return cmd;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    return utf8::is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace velmora::executor
