#include "pb/grpc_url.hpp"

#include <gtest/gtest.h>

#include <string>

using velmora::pb::parse_service_url;

namespace {

TEST(GrpcUrl, AcceptsAbsoluteHttpUrls) {
    struct {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* authority;
    } cases[] = {
        {"http://localhost:7070", "http", "localhost", 7070, "localhost:7070"},
        {"http://127.0.0.1:50051/", "http", "127.0.0.1", 50051, "127.0.0.1:50051"},
        {"http://example.com", "http", "example.com", 80, "example.com"},
        {"http://example.com:", "http", "example.com", 80, "example.com"},
        {"HTTP://Example.com:8080/some/path?q=1#f", "http", "Example.com", 8080, "Example.com:8080"},
        {"http://[::1]:7070", "http", "::1", 7070, "[::1]:7070"},
        {"http://[::1]", "http", "::1", 80, "[::1]"},
        {"https://service.internal", "https", "service.internal", 443, "service.internal"},
        {"http://host:0", "http", "host", 0, "host:0"},
        {"http://host:65535", "http", "host", 65535, "host:65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_service_url(c.text);
        ASSERT_TRUE(parsed.url) << parsed.error;
        EXPECT_EQ(parsed.url->scheme, c.scheme);
        EXPECT_EQ(parsed.url->host, c.host);
        EXPECT_EQ(parsed.url->port, c.port);
        EXPECT_EQ(parsed.url->authority, c.authority);
    }
}

TEST(GrpcUrl, RefusesWhatIsNotAnAbsoluteHttpUrlWithAHost) {
    const std::string missing_scheme = "missing scheme: expected an absolute URL such as http://host:port";
    struct {
        const char* text;
        std::string error;
    } cases[] = {
        {"localhost:7070", missing_scheme},
        {"127.0.0.1:7070", missing_scheme},
        {"", missing_scheme},
        {"://host:1", missing_scheme},
        {"1http://host", missing_scheme},
        {"/relative/path", missing_scheme},
        {"ftp://host", "unsupported scheme \"ftp\" (only http is supported)"},
        {"http://", "empty host"},
        {"http://:7070", "empty host"},
        {"http:///path", "empty host"},
        {"http://host:65536", "invalid port number"},
        {"http://host:99999999", "invalid port number"},
        {"http://host:-1", "invalid port number"},
        {"http://host:12ab", "invalid port number"},
        {"http://host:1:2", "invalid port number"},
        {"http://user:pw@host:1", "user information in the URL is not supported"},
        {"http://[::1:7070", "invalid IPv6 address: missing ']'"},
        {"http://[::1]7070", "invalid IPv6 address: unexpected text after ']'"},
        {"http://[]:1", "invalid IPv6 address"},
        {"http://ho st:1", "invalid character in host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_service_url(c.text);
        EXPECT_FALSE(parsed.url);
        EXPECT_EQ(parsed.error, c.error);
    }
}

} // namespace
