/*
 * Decodes protobuf-encoded HeartbeatRequest bytes into views, and encodes HeartbeatResponse
 * messages with a gRPC length prefix. A cursor reader walks varints and length-delimited fields.
 * decode_request handles field 3 (capacity) and field 4 (repeated status) by passing each embedded
 * span to a nested decoder, and skips other fields by their wire type. Decoded strings point into
 * the input bytes, so those bytes must outlive the request_view. Encoding sums the message length
 * first, so the 5-byte prefix can be written before the fields.
 */
#include "heartbeat_wire.hpp"

namespace velmora::bench {
namespace {

class reader {
public:
    explicit reader(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool done() const { return at_ == end_; }

    // Reads little-endian base-128 groups, 7 bits per byte, until a byte without the high bit. For
    // example, 0xAC 0x02 gives 0x2C | (0x02 << 7) = 300. It fails on truncated input or after ten
    // bytes, when shift reaches 70.
    bool varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (at_ == end_) return false;
            const std::uint8_t byte = *at_++;
            out |= std::uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }

    bool bytes(std::span<const std::uint8_t>& out) {
        std::uint64_t length = 0;
        // The length is checked against the bytes remaining before the span is formed, so an
        // oversized length fails instead of reading past the end.
        if (!varint(length) || length > static_cast<std::uint64_t>(end_ - at_)) return false;
        out = {at_, static_cast<std::size_t>(length)};
        at_ += length;
        return true;
    }

    bool text(std::string_view& out) {
        std::span<const std::uint8_t> raw;
        if (!bytes(raw)) return false;
        out = {reinterpret_cast<const char*>(raw.data()), raw.size()};
        return true;
    }

    // Wire types are 0 for varint, 1 for fixed 64-bit, 2 for length-delimited and 5 for fixed
    // 32-bit; any other type fails the whole decode.
    bool skip(std::uint8_t wire) {
        std::uint64_t ignored = 0;
        std::span<const std::uint8_t> raw;
        switch (wire) {
        case 0: return varint(ignored);
        case 1: return advance(8);
        case 2: return bytes(raw);
        case 5: return advance(4);
        default: return false;  // groups never occur in what the agent sends
        }
    }

private:
    bool advance(std::size_t count) {
        if (static_cast<std::size_t>(end_ - at_) < count) return false;
        at_ += count;
        return true;
    }

    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

bool decode_capacity(std::span<const std::uint8_t> bytes, request_view& out) {
    reader in(bytes);
    while (!in.done()) {
        std::uint64_t key = 0, value = 0;
        if (!in.varint(key)) return false;
        // Every non-varint field in the capacity message is skipped, whatever its number.
        if ((key & 7) != 0) {
            if (!in.skip(static_cast<std::uint8_t>(key & 7))) return false;
            continue;
        }
        if (!in.varint(value)) return false;
        // Keeps the low 32 bits and reinterprets them as signed, so a negative int32 sent as a
        // ten-byte varint comes back intact: 0xFFFFFFFFFFFFFFFF becomes -1.
        const auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        switch (key >> 3) {
        case 1: out.execution_count = number; break;
        case 2: out.execution_limit = number; break;
        case 3: out.backlog_count = number; break;
        case 4: out.backlog_limit = number; break;
        default: break;
        }
    }
    return true;
}

bool decode_status(std::span<const std::uint8_t> bytes, status_view& out) {
    reader in(bytes);
    while (!in.done()) {
        std::uint64_t key = 0;
        if (!in.varint(key)) return false;
        const auto field = key >> 3;
        const auto wire = static_cast<std::uint8_t>(key & 7);
        // A field is taken only when both number and wire type match; the same number with another
        // wire type goes to skip. A repeated field overwrites the earlier value.
        if (field == 1 && wire == 2) {
            if (!in.text(out.task_id)) return false;
        } else if (field == 4 && wire == 0) {
            std::uint64_t value = 0;
            if (!in.varint(value)) return false;
            out.phase = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        } else if (field == 5 && wire == 2) {
            if (!in.text(out.reason)) return false;
        } else if (!in.skip(wire)) {
            return false;
        }
    }
    return true;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        // The uint8 cast keeps the low 7 bits plus the continuation bit, and the shift moves on to
        // the next group.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Mirrors put_varint's loop without writing, so 300 gives 2 and 127 gives 1.
std::size_t varint_size(std::uint64_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

std::size_t text_field_size(std::string_view text) {
    // Empty text counts as nothing, matching put_text_field, which writes no field for it. The 1
    // is the single key byte.
    return text.empty() ? 0 : 1 + varint_size(text.size()) + text.size();
}

void put_text_field(std::vector<std::uint8_t>& out, std::uint8_t key, std::string_view text) {
    if (text.empty()) return;
    out.push_back(key);
    put_varint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Writes a zero compression-flag byte, then the length as 4 big-endian bytes.
void put_prefix(std::vector<std::uint8_t>& out, std::size_t length) {
    out.push_back(0);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
}

} // namespace

bool decode_request(std::span<const std::uint8_t> bytes, request_view& out) {
    // Every field is reset here, because out (and its reused statuses vector) keeps values from
    // the previous decode.
    out.has_capacity = false;
    out.execution_count = out.execution_limit = out.backlog_count = out.backlog_limit = 0;
    out.statuses.clear();
    reader in(bytes);
    while (!in.done()) {
        std::uint64_t key = 0;
        if (!in.varint(key)) return false;
        const auto field = key >> 3;
        const auto wire = static_cast<std::uint8_t>(key & 7);
        std::span<const std::uint8_t> embedded;
        if (field == 3 && wire == 2) {
            // A second capacity field overwrites the counts field by field without resetting them
            // first.
            if (!in.bytes(embedded) || !decode_capacity(embedded, out)) return false;
            out.has_capacity = true;
        } else if (field == 4 && wire == 2) {
            status_view status;
            if (!in.bytes(embedded) || !decode_status(embedded, status)) return false;
            out.statuses.push_back(status);
        } else if (!in.skip(wire)) {
            return false;
        }
    }
    return true;
}

void append_response(std::vector<std::uint8_t>& out, std::string_view task_id, std::string_view namespace_,
                     std::string_view workflow_id, std::initializer_list<std::string_view> cmd,
                     std::int32_t operation) {
    std::size_t length = text_field_size(task_id) + text_field_size(namespace_) + text_field_size(workflow_id);
    for (std::string_view argument : cmd) length += 1 + varint_size(argument.size()) + argument.size();
    // Sign-extends to 64 bits, so a negative operation encodes as a ten-byte varint, as protobuf
    // does for int32.
    const auto wide_operation = static_cast<std::uint64_t>(static_cast<std::int64_t>(operation));
    // An operation of 0 (op_ack) is left out of the message, so the length must leave it out too.
    if (operation != 0) length += 1 + varint_size(wide_operation);

    put_prefix(out, length);
    // Keys are (field << 3) | wire: 0x0A, 0x12 and 0x1A are fields 1 to 3 as length-delimited,
    // 0x22 is field 4 and 0x28 is field 5 as a varint.
    put_text_field(out, 0x0A, task_id);
    put_text_field(out, 0x12, namespace_);
    put_text_field(out, 0x1A, workflow_id);
    // Each cmd argument becomes its own field-4 entry and is written even when empty, unlike the
    // text fields above.
    for (std::string_view argument : cmd) {
        out.push_back(0x22);
        put_varint(out, argument.size());
        out.insert(out.end(), argument.begin(), argument.end());
    }
    if (operation != 0) {
        out.push_back(0x28);
        put_varint(out, wide_operation);
    }
}

void append_framed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message) {
    put_prefix(out, message.size());
    out.insert(out.end(), message.begin(), message.end());
}

} // namespace velmora::bench
