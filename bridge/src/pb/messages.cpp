/*
 * Encodes the HeartbeatRequest the agent sends into protobuf wire format, decodes the
 * HeartbeatResponse it receives, and renders all four messages as one-line log text. Encoding
 * makes two passes over the same rules: the encoded_length functions size the output exactly,
 * writer then fills it without bounds checks, and encode throws if the two disagree. Decoding goes
 * through response_decoder, which walks the bytes once, merges known fields, skips unknown ones
 * and stops at the first fault with an error text. Rendering builds strings with the append_
 * helpers, whose quoting quoted() also uses.
 */
#include "pb/messages.hpp"

#include "utf8.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace velmora::pb {

namespace {

// ---------------------------------------------------------------------------
// Wire format shared by both directions

enum wire_type : std::uint8_t {
    // The three-bit wire types of the protobuf encoding; read_key refuses the unused values 6 and
    // 7.
    wire_varint = 0,
    wire_sixty_four_bit = 1,
    wire_length_delimited = 2,
    wire_start_group = 3,
    wire_end_group = 4,
    wire_thirty_two_bit = 5,
};

// Names used in decode error texts; the wire values passed in here have already been bounded to 0
// to 5 by read_key or are constants.
const char* wire_type_name(std::uint8_t wire) {
    switch (wire) {
    case wire_varint: return "Varint";
    case wire_sixty_four_bit: return "SixtyFourBit";
    case wire_length_delimited: return "LengthDelimited";
    case wire_start_group: return "StartGroup";
    case wire_end_group: return "EndGroup";
    case wire_thirty_two_bit: return "ThirtyTwoBit";
    }
    throw std::logic_error("wire type out of range");
}

// Every field number we write is below 16, so every key is one byte.
constexpr std::uint8_t key(std::uint8_t field, std::uint8_t wire) {
    // For example, field 4 with wire type 2 gives 0x22.
    return static_cast<std::uint8_t>(field << 3 | wire);
}

// ceil(bits / 7) without a division: (bits * 9 + 64) / 64 gives the same
// for every width from 1 to 64.
std::size_t varint_length(std::uint64_t value) {
    // For example, 300 has bit width 9, so (81 + 64) / 64 = 2 bytes; 0 counts as width 1 and takes
    // 1 byte; a value using all 64 bits takes 10.
    return (static_cast<std::size_t>(std::bit_width(value | 1)) * 9 + 64) / 64;
}

// int32 values travel sign-extended, so a negative one takes ten bytes.
std::uint64_t widen(std::int32_t value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// ---------------------------------------------------------------------------
// Encoding

std::size_t string_field_length(std::string_view value) {
    // Empty strings cost nothing, matching writer::string_field, which skips them; otherwise one
    // key byte, the length varint, then the bytes.
    return value.empty() ? 0 : 1 + varint_length(value.size()) + value.size();
}

std::size_t int32_field_length(std::int32_t value) {
    // Zero costs nothing, matching writer::int32_field; -1 costs 1 + 10 = 11 bytes.
    return value == 0 ? 0 : 1 + varint_length(widen(value));
}

// Unlike scalar fields, an embedded message is written even when its body is empty: a Capacity of
// all zeros still costs 2 bytes.
std::size_t message_field_length(std::size_t length) {
    return 1 + varint_length(length) + length;
}

// Writes into storage already sized by encoded_length, so no step checks
// for room.
class writer {
public:
    explicit writer(std::uint8_t* at) : at_(at) {}

    std::uint8_t* position() const { return at_; }

    // Emits seven bits per byte, lowest group first, with the high bit set on every byte but the
    // last; 300 becomes 0xAC 0x02.
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            *at_++ = static_cast<std::uint8_t>(value | 0x80);
            value >>= 7;
        }
        *at_++ = static_cast<std::uint8_t>(value);
    }

    void string_field(std::uint8_t field, std::string_view value) {
        if (value.empty()) return;
        *at_++ = key(field, wire_length_delimited);
        varint(value.size());
        std::memcpy(at_, value.data(), value.size());
        at_ += value.size();
    }

    void int32_field(std::uint8_t field, std::int32_t value) {
        if (value == 0) return;
        *at_++ = key(field, wire_varint);
        varint(widen(value));
    }

    // Writes only the key and the length; the caller must then write exactly length bytes of body.
    void message_header(std::uint8_t field, std::size_t length) {
        *at_++ = key(field, wire_length_delimited);
        varint(length);
    }

    // The field numbers here and in task_status must match the encoded_length sums, or encode's
    // final check throws.
    void capacity(const Capacity& message) {
        int32_field(1, message.execution_count);
        int32_field(2, message.execution_limit);
        int32_field(3, message.backlog_count);
        int32_field(4, message.backlog_limit);
    }

    void task_status(const TaskStatus& message) {
        string_field(1, message.task_id);
        string_field(2, message.namespace_);
        string_field(3, message.workflow_id);
        int32_field(4, message.phase);
        string_field(5, message.reason);
    }

private:
    std::uint8_t* at_;
};

// ---------------------------------------------------------------------------
// Decoding

constexpr int skip_depth_limit = 100;

// Reads one HeartbeatResponse. Each step returns false on the first fault
// and leaves its description (without the common prefix) in error_.
class response_decoder {
public:
    // Holds pointers into the caller's bytes, which must stay alive while decode runs; strings are
    // copied out before it returns.
    explicit response_decoder(std::span<const std::uint8_t> bytes)
        : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // Reads key and value pairs until the input is used up exactly; an empty input is a valid
    // message with every field at its default.
    bool decode(HeartbeatResponse& message) {
        while (at_ != end_) {
            std::uint32_t field;
            std::uint8_t wire;
            if (!read_key(field, wire)) return false;
            const char* name = field_name(field);
            if (name == nullptr) {
                // Unknown fields are skipped, and errors raised while skipping them get no
                // field-name prefix.
                if (!skip_field(field, wire, skip_depth_limit)) return false;
            } else if (!merge_field(message, field, wire)) {
                // Errors in known fields are prefixed, e.g. "HeartbeatResponse.cmd: invalid wire
                // type: Varint (expected LengthDelimited)".
                error_ = std::string("HeartbeatResponse.") + name + ": " + error_;
                return false;
            }
        }
        return true;
    }

    std::string& error() { return error_; }

private:
    static const char* field_name(std::uint32_t field) {
        switch (field) {
        case 1: return "task_id";
        case 2: return "namespace";
        case 3: return "workflow_id";
        case 4: return "cmd";
        case 5: return "operation";
        default: return nullptr;
        }
    }

    bool merge_field(HeartbeatResponse& message, std::uint32_t field, std::uint8_t wire) {
        // operation is the only varint field; a length-delimited (packed) encoding of it is
        // refused with a wire-type error.
        if (field == 5) {
            std::uint64_t value;
            if (!expect_wire(wire, wire_varint) || !read_varint(value)) return false;
            // Keeps the low 32 bits, so a negative value sent sign-extended in ten bytes comes
            // back as the same negative int32.
            message.operation = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
            return true;
        }
        std::string_view text;
        if (!expect_wire(wire, wire_length_delimited) || !read_string(text)) return false;
        // Repeats of fields 1 to 3 overwrite, so the last one wins; each occurrence of field 4
        // appends to cmd.
        switch (field) {
        case 1: message.task_id.assign(text); break;
        case 2: message.namespace_.assign(text); break;
        case 3: message.workflow_id.assign(text); break;
        case 4: message.cmd.emplace_back(text); break;
        }
        return true;
    }

    bool fail(std::string description) {
        error_ = std::move(description);
        return false;
    }

    bool expect_wire(std::uint8_t actual, std::uint8_t expected) {
        if (actual == expected) return true;
        return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                    wire_type_name(expected) + ")");
    }

    bool read_varint(std::uint64_t& value) {
        // Fast path for the common one-byte varint.
        if (at_ != end_ && *at_ < 0x80) {
            value = *at_++;
            return true;
        }
        std::uint64_t result = 0;
        // At most ten bytes; input that ends early or a varint longer than ten bytes both end in
        // "invalid varint".
        for (int i = 0; i < 10; ++i) {
            if (at_ == end_) break;
            const std::uint8_t byte = *at_++;
            // The tenth byte holds only the 64th bit.
            if (i == 9 && byte > 1) break;
            result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if (byte < 0x80) {
                value = result;
                return true;
            }
        }
        return fail("invalid varint");
    }

    bool read_key(std::uint32_t& field, std::uint8_t& wire) {
        std::uint64_t value;
        if (!read_varint(value)) return false;
        // The key must fit 32 bits; after the three wire-type bits, the field number has 29 bits.
        if (value > 0xFFFFFFFFu) return fail("invalid key value: " + std::to_string(value));
        wire = static_cast<std::uint8_t>(value & 7);
        if (wire > wire_thirty_two_bit)
            return fail("invalid wire type value: " + std::to_string(wire));
        // For example, key 0x22 gives field 4 with wire type 2.
        field = static_cast<std::uint32_t>(value >> 3);
        if (field == 0) return fail("invalid tag value: 0");
        return true;
    }

    bool take(std::uint64_t length, std::string_view& bytes) {
        // Compares against the bytes left before moving, so a huge declared length fails instead
        // of pushing the pointer past the end.
        if (length > static_cast<std::uint64_t>(end_ - at_)) return fail("buffer underflow");
        bytes = {reinterpret_cast<const char*>(at_), static_cast<std::size_t>(length)};
        at_ += length;
        return true;
    }

    bool read_length_delimited(std::string_view& payload) {
        std::uint64_t length;
        return read_varint(length) && take(length, payload);
    }

    bool read_string(std::string_view& text) {
        if (!read_length_delimited(text)) return false;
        // Strings must be valid UTF-8, which is why decoded fields never take the \xNN path in
        // append_quoted.
        if (!utf8::is_valid(text)) return fail("invalid string value: data is not UTF-8 encoded");
        return true;
    }

    // Skips one unknown field whose key has been read. Groups nest, so the
    // depth bounds the recursion a hostile peer can cause.
    bool skip_field(std::uint32_t field, std::uint8_t wire, int depth) {
        // The top level starts at skip_depth_limit and each nested group takes one off, so a field
        // nested inside 100 groups reaches 0 and fails.
        if (depth == 0) return fail("recursion limit reached");
        std::uint64_t ignored_number;
        std::string_view ignored_bytes;
        switch (wire) {
        case wire_varint: return read_varint(ignored_number);
        case wire_sixty_four_bit: return take(8, ignored_bytes);
        case wire_thirty_two_bit: return take(4, ignored_bytes);
        case wire_length_delimited: return read_length_delimited(ignored_bytes);
        case wire_end_group: return fail("unexpected end group tag");
        case wire_start_group:
            // A group ends only at an end-group key with the same field number; if the input runs
            // out first, read_key fails with "invalid varint".
            for (;;) {
                std::uint32_t inner_field;
                std::uint8_t inner_wire;
                if (!read_key(inner_field, inner_wire)) return false;
                if (inner_wire == wire_end_group) {
                    if (inner_field != field) return fail("unexpected end group tag");
                    return true;
                }
                if (!skip_field(inner_field, inner_wire, depth - 1)) return false;
            }
        }
        // Reached only for wire values above 5, which read_key has already refused.
        throw std::logic_error("wire type out of range");
    }

    const std::uint8_t* at_;
    const std::uint8_t* end_;
    std::string error_;
};

// ---------------------------------------------------------------------------
// Rendering

void append_hex(std::string& out, std::uint32_t value) {
    // Eight hex digits hold any 32-bit value.
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
    out.append(digits, end);
}

template <class Integer>
void append_decimal(std::string& out, Integer value) {
    // 24 characters hold any 64-bit integer with its sign.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

bool is_printable(char32_t code_point) {
    // Counts C0 controls, DEL, C1 controls and the line and paragraph separators as unprintable,
    // keeping line breaks out of a rendering.
    return !(code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) ||
             code_point == 0x2028 || code_point == 0x2029);
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    auto at = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = at + text.size();
    while (at != end) {
        char32_t code_point;
        const std::size_t length = utf8::decode(at, end, code_point);
        if (length == 0) {
            // Only text that never came off the wire can get here (an OS
            // error text, say); show the stray byte rather than lose it.
            out += "\\x";
            // to_chars writes no leading zero, so a byte 0x05 is padded to "\x05".
            if (*at < 0x10) out += '0';
            append_hex(out, *at);
            ++at;
            continue;
        }
        switch (code_point) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
            if (is_printable(code_point)) {
                out.append(reinterpret_cast<const char*>(at), length);
            } else {
                out += "\\u{";
                append_hex(out, code_point);
                out += '}';
            }
        }
        at += length;
    }
    out += '"';
}

void append_operation(std::string& out, std::int32_t operation) {
    switch (operation) {
    case 0: out += "Ack"; break;
    case 1: out += "Assign"; break;
    case 2: out += "Delete"; break;
    // Unknown numbers print in decimal, e.g. 7 shows as 7, since decoding keeps any number.
    default: append_decimal(out, operation);
    }
}

void append_capacity(std::string& out, const Capacity& message) {
    out += "Capacity { execution_count: ";
    append_decimal(out, message.execution_count);
    out += ", execution_limit: ";
    append_decimal(out, message.execution_limit);
    out += ", backlog_count: ";
    append_decimal(out, message.backlog_count);
    out += ", backlog_limit: ";
    append_decimal(out, message.backlog_limit);
    out += " }";
}

void append_task_status(std::string& out, const TaskStatus& message) {
    out += "TaskStatus { task_id: ";
    append_quoted(out, message.task_id);
    out += ", namespace: ";
    append_quoted(out, message.namespace_);
    out += ", workflow_id: ";
    append_quoted(out, message.workflow_id);
    out += ", phase: ";
    append_decimal(out, message.phase);
    out += ", reason: ";
    append_quoted(out, message.reason);
    out += " }";
}

} // namespace

// The numbers here must match the names in append_operation.
std::optional<Operation> HeartbeatResponse::known_operation() const {
    switch (operation) {
    case 0: return Operation::Ack;
    case 1: return Operation::Assign;
    case 2: return Operation::Delete;
    default: return std::nullopt;
    }
}

std::size_t encoded_length(const Capacity& message) {
    return int32_field_length(message.execution_count) +
           int32_field_length(message.execution_limit) +
           int32_field_length(message.backlog_count) + int32_field_length(message.backlog_limit);
}

std::size_t encoded_length(const TaskStatus& message) {
    return string_field_length(message.task_id) + string_field_length(message.namespace_) +
           string_field_length(message.workflow_id) + int32_field_length(message.phase) +
           string_field_length(message.reason);
}

// Fields 1 and 2 cost nothing when empty; capacity counts only when present, and every task status
// counts, even one whose fields are all defaults.
std::size_t encoded_length(const HeartbeatRequest& message) {
    std::size_t length =
        string_field_length(message.worker_id) + string_field_length(message.queue_id);
    if (message.capacity) length += message_field_length(encoded_length(*message.capacity));
    for (const TaskStatus& status : message.task_statuses)
        length += message_field_length(encoded_length(status));
    return length;
}

void encode(const HeartbeatRequest& message, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    const std::size_t length = encoded_length(message);
    // reserve asks for exactly start + length, so resize then fits without a second allocation; if
    // the caller already reserved that room, neither call allocates.
    out.reserve(start + length);
    out.resize(start + length);

    // Writes go straight into the zero-filled tail, after whatever out already held.
    writer write(out.data() + start);
    write.string_field(1, message.worker_id);
    write.string_field(2, message.queue_id);
    if (message.capacity) {
        // The nested length comes from the same function encoded_length used, so this header and
        // the body written next agree.
        write.message_header(3, encoded_length(*message.capacity));
        write.capacity(*message.capacity);
    }
    for (const TaskStatus& status : message.task_statuses) {
        write.message_header(4, encoded_length(status));
        write.task_status(status);
    }
    // Checks that writer stopped exactly where encoded_length predicted.
    if (write.position() != out.data() + out.size())
        throw std::logic_error("HeartbeatRequest encoding disagrees with its length");
}

std::vector<std::uint8_t> encode(const HeartbeatRequest& message) {
    std::vector<std::uint8_t> out;
    encode(message, out);
    return out;
}

DecodeResult decode_heartbeat_response(std::span<const std::uint8_t> bytes) {
    response_decoder decoder(bytes);
    HeartbeatResponse message;
    if (!decoder.decode(message))
        return {std::nullopt, "failed to decode Protobuf message: " + decoder.error()};
    return {std::move(message), {}};
}

std::string render(const TaskStatus& message) {
    std::string out;
    append_task_status(out, message);
    return out;
}

std::string render(const Capacity& message) {
    std::string out;
    append_capacity(out, message);
    return out;
}

std::string render(const HeartbeatRequest& message) {
    std::string out = "HeartbeatRequest { worker_id: ";
    append_quoted(out, message.worker_id);
    out += ", queue_id: ";
    append_quoted(out, message.queue_id);
    out += ", capacity: ";
    // An absent capacity renders as None and a present one as Some(Capacity { ... }), even when
    // all its counts are zero.
    if (message.capacity) {
        out += "Some(";
        append_capacity(out, *message.capacity);
        out += ')';
    } else {
        out += "None";
    }
    out += ", task_statuses: [";
    for (std::size_t i = 0; i < message.task_statuses.size(); ++i) {
        if (i != 0) out += ", ";
        append_task_status(out, message.task_statuses[i]);
    }
    out += "] }";
    return out;
}

std::string render(const HeartbeatResponse& message) {
    std::string out = "HeartbeatResponse { task_id: ";
    append_quoted(out, message.task_id);
    out += ", namespace: ";
    append_quoted(out, message.namespace_);
    out += ", workflow_id: ";
    append_quoted(out, message.workflow_id);
    out += ", cmd: [";
    for (std::size_t i = 0; i < message.cmd.size(); ++i) {
        if (i != 0) out += ", ";
        append_quoted(out, message.cmd[i]);
    }
    out += "], operation: ";
    append_operation(out, message.operation);
    out += " }";
    return out;
}

std::string quoted(std::string_view text) {
    std::string out;
    // Two extra bytes for the quotes; escapes can still make the string grow.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

} // namespace velmora::pb
