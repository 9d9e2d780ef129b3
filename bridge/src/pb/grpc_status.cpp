/*
 * Maps gRPC status codes to names and builds the status a Heartbeat call ends with from what
 * arrives on the wire: a grpc-status header value, an HTTP status when that header is absent, or
 * an HTTP/2 reset code. percent_decode and base64_decode turn the grpc-message and
 * grpc-status-details-bin values into GrpcStatus's message text and detail bytes. render turns a
 * status into one log line, quoting text the same way as the message renderings. The functions
 * keep no state and can be called in any order.
 */
#include "pb/grpc_status.hpp"

#include "pb/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace velmora::pb {

namespace {

// Indexed by code number, so its order must match grpc_code's 0 to 16; its size also bounds which
// parsed numbers count as known.
constexpr std::array<std::string_view, 17> code_names = {
    "Ok",           "Cancelled",         "Unknown",       "InvalidArgument",  "DeadlineExceeded",
    "NotFound",     "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",      "OutOfRange",        "Unimplemented", "Internal",         "Unavailable",
    "DataLoss",     "Unauthenticated",
};

// Value of one hex digit in either case, or -1, which percent_decode treats as "not an escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Standard alphabet only, not the URL-safe '-' and '_'; -1 makes base64_decode reject the text.
// '=' also gives -1, so padding is accepted only at the end, where base64_decode trims it first.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string_view grpc_code_name(int code) {
    // Negative numbers and numbers past 16 fall back to the Unknown name rather than indexing
    // outside the table.
    if (code < 0 || code >= static_cast<int>(code_names.size())) return "Unknown";
    return code_names[static_cast<std::size_t>(code)];
}

std::string GrpcStatus::render() const {
    std::string out = fmt::format("status: {} ({}), message: {}, details: [", grpc_code_name(code), code,
                                  quoted(message));
    // Detail bytes go through fmt one by one, each as a decimal number, giving a list such as [8,
    // 1].
    for (std::size_t i = 0; i < details.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{}", details[i]);
    }
    out += "], metadata: {";
    // Pairs keep their order and any duplicates; keys and values are quoted, so control characters
    // in headers are escaped.
    for (std::size_t i = 0; i < metadata.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(metadata[i].first);
        out += ": ";
        out += quoted(metadata[i].second);
    }
    out += '}';
    return out;
}

GrpcStatus status_from_http_status(int http_status) {
    // Any HTTP status not listed below, such as 500, yields Unknown.
    int code = grpc_code::unknown;
    switch (http_status) {
    case 400: code = grpc_code::internal; break;
    case 401: code = grpc_code::unauthenticated; break;
    case 403: code = grpc_code::permission_denied; break;
    case 404: code = grpc_code::unimplemented; break;
    case 429:
    case 502:
    case 503:
    case 504: code = grpc_code::unavailable; break;
    default: break;
    }
    // Details and metadata stay empty; e.g. 503 gives code Unavailable with a message ending
    // "mapped from HTTP status code 503".
    return {code, fmt::format("grpc-status header missing, mapped from HTTP status code {}", http_status), {}, {}};
}

int code_from_h2_error(std::uint32_t h2_error_code) {
    switch (h2_error_code) {
    case 0x7: return grpc_code::unavailable;        // REFUSED_STREAM: never processed, safe to retry
    case 0x8: return grpc_code::cancelled;          // CANCEL
    case 0xb: return grpc_code::resource_exhausted; // ENHANCE_YOUR_CALM
    case 0xc: return grpc_code::permission_denied;  // INADEQUATE_SECURITY
    // Every other reset code, including NO_ERROR (0x0), maps to Internal.
    default: return grpc_code::internal;
    }
}

std::optional<int> parse_grpc_status(std::string_view value) {
    // Nine digits always fit in an int, so the conversion cannot overflow; empty or longer values
    // are refused.
    if (value.empty() || value.size() > 9) return std::nullopt;
    int number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars accepts a leading '-', which is rejected here along with any trailing text; "14"
    // gives 14, while "14 " and "-1" give nullopt.
    if (error != std::errc{} || end != value.data() + value.size() || value.front() == '-') return std::nullopt;
    // A well-formed but unknown number such as "99" becomes Unknown (2), not nullopt.
    if (number >= static_cast<int>(code_names.size())) return grpc_code::unknown;
    return number;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the '%'; "a%20b" becomes "a b", while "100%" and "%zz" are
        // copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // Produces one raw byte; a multi-byte character arrives as several escapes and
                // comes out as consecutive bytes.
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // With trailing '=' already trimmed, a final group of one character carries only 6 bits and
    // cannot make a byte, so that length is malformed; 2 or 3 leftover characters give 1 or 2
    // bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char c : text) {
        const int value = base64_value(c);
        if (value < 0) return std::nullopt;
        // The 32-bit accumulator may shift old bits out of the top, but only the low 13 bits are
        // ever read, since at most 7 bits remain pending after each byte is taken.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        // Each full byte is taken from the top of the pending bits; e.g. 3 characters give 18
        // bits, emitted as 2 bytes, and the last 2 bits are dropped.
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> bit_count) & 0xff));
        }
    }
    return out;
}

} // namespace velmora::pb
