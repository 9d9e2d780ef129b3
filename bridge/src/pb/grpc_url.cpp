/*
 * Parses the service URL into a ServiceUrl, or into an error text naming the first problem found.
 * parse_service_url checks the scheme, then cuts out the authority, the part before any '/', '?'
 * or '#', and splits it into either a bracketed IPv6 literal or a plain host, plus an optional
 * port. Everything after the authority is ignored. The helpers above it classify characters and
 * read the port; nothing is shared between calls.
 */
#include "pb/grpc_url.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::pb {

namespace {

// Builds the error half of UrlParseResult; the url stays empty.
UrlParseResult failure(std::string error) { return {std::nullopt, std::move(error)}; }

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Rejects control bytes, space, DEL and a few punctuation marks; bytes above 0x7F pass, so
// non-ASCII host names are kept as raw bytes.
bool is_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '<' && c != '>' && c != '"' && c != '\\' && c != '^' &&
           c != '`' && c != '{' && c != '|' && c != '}';
}

// Only the scheme is lowered; the host and authority keep the case they were written in.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Digits only, at most 65535; empty means "not given".
std::optional<std::uint32_t> parse_port(std::string_view text) {
    // Checking the length first caps the sum at 99999, so it cannot overflow before the 65535
    // check.
    if (text.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

} // namespace

UrlParseResult parse_service_url(std::string_view text) {
    const auto separator = text.find("://");
    // The scheme must be non-empty, start with a letter and use only letters, digits, '+', '-' and
    // '.'; "host:80" without "://" fails here.
    if (separator == std::string_view::npos || separator == 0 ||
        !std::isalpha(static_cast<unsigned char>(text.front())) ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(separator), is_scheme_char)) {
        return failure("missing scheme: expected an absolute URL such as http://host:port");
    }
    ServiceUrl url;
    url.scheme = lower(text.substr(0, separator));
    std::uint16_t default_port = 0;
    if (url.scheme == "http") {
        default_port = 80;
    } else if (url.scheme == "https") {
        default_port = 443;
    } else {
        return failure("unsupported scheme \"" + url.scheme + "\" (only http is supported)");
    }

    std::string_view rest = text.substr(separator + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
        return failure("user information in the URL is not supported");
    }

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    // A bracketed literal keeps its colons inside the brackets, so the port is looked for after
    // ']': "[::1]:8080" gives host "::1" and port 8080.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return failure("invalid IPv6 address: missing ']'");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return failure("invalid IPv6 address: unexpected text after ']'");
            port_text = after.substr(1);
            has_port = true;
        }
        const bool ipv6_chars = std::all_of(host.begin(), host.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        });
        // Only hex digits, ':' and '.' are allowed, so "[]" and a literal carrying a '%' zone
        // suffix are both refused.
        if (host.empty() || !ipv6_chars) return failure("invalid IPv6 address");
    } else {
        // The last colon separates the port; with no colon, rfind gives npos and substr keeps the
        // whole authority as the host.
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
        // A colon still left in the host means an unbracketed address such as "a:b:80", reported
        // as a bad port.
        if (host.find(':') != std::string_view::npos) return failure("invalid port number");
        if (!std::all_of(host.begin(), host.end(), is_host_char)) return failure("invalid character in host");
    }
    if (host.empty()) return failure("empty host");

    url.port = default_port;
    if (has_port && !port_text.empty()) {
        const auto port = parse_port(port_text);
        if (!port) return failure("invalid port number");
        url.port = static_cast<std::uint16_t>(*port);
    }
    url.host = std::string(host);
    // "host:" names the default port; the bare host is the usual authority then.
    url.authority = std::string(has_port && port_text.empty() ? authority.substr(0, authority.size() - 1) : authority);
    return {std::move(url), {}};
}

} // namespace velmora::pb
