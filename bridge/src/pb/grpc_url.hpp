#pragma once
// The service URL: an absolute http or https URL with a host. Only the
// scheme, host and port are used; a path, query or fragment is ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::pb {

struct ServiceUrl {
    std::string scheme;     // "http" or "https", lower case
    std::string host;       // an IPv6 literal without its brackets
    std::uint16_t port = 0; // the scheme's default when the URL gives none
    std::string authority;  // host[:port] as written, for :authority
};

struct UrlParseResult {
    std::optional<ServiceUrl> url;
    std::string error;  // set when url is empty; the cause after "invalid URL: "
};

UrlParseResult parse_service_url(std::string_view text);

} // namespace velmora::pb
