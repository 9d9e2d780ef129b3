#include "pb/grpc_status.hpp"
#include "pb/grpc_connection_error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <string>

using namespace velmora::pb;

namespace {

TEST(GrpcStatus, RendersCodeNameNumberMessageDetailsAndMetadata) {
    EXPECT_EQ((GrpcStatus{14, "connection lost", {}, {}}.render()),
              R"(status: Unavailable (14), message: "connection lost", details: [], metadata: {})");
    EXPECT_EQ((GrpcStatus{11, "say \"hi\"\n", {8, 3}, {{"x-trace", "abc"}, {"server", "fake"}}}.render()),
              R"(status: OutOfRange (11), message: "say \"hi\"\n", details: [8, 3], )"
              R"(metadata: {"x-trace": "abc", "server": "fake"})");
    EXPECT_EQ((GrpcStatus{99, "", {}, {}}.render()),
              R"(status: Unknown (99), message: "", details: [], metadata: {})");
}

TEST(GrpcStatus, CodeNames) {
    const std::pair<int, const char*> cases[] = {
        {0, "Ok"},          {1, "Cancelled"},        {2, "Unknown"},           {3, "InvalidArgument"},
        {4, "DeadlineExceeded"}, {5, "NotFound"},    {6, "AlreadyExists"},     {7, "PermissionDenied"},
        {8, "ResourceExhausted"}, {9, "FailedPrecondition"}, {10, "Aborted"},  {11, "OutOfRange"},
        {12, "Unimplemented"}, {13, "Internal"},     {14, "Unavailable"},      {15, "DataLoss"},
        {16, "Unauthenticated"}, {17, "Unknown"},    {-1, "Unknown"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(grpc_code_name(code), name) << code;
}

TEST(GrpcStatus, HttpStatusWithoutGrpcStatusMapsToAGrpcCode) {
    const std::pair<int, int> cases[] = {
        {400, grpc_code::internal},    {401, grpc_code::unauthenticated}, {403, grpc_code::permission_denied},
        {404, grpc_code::unimplemented}, {429, grpc_code::unavailable},   {502, grpc_code::unavailable},
        {503, grpc_code::unavailable}, {504, grpc_code::unavailable},     {500, grpc_code::unknown},
        {418, grpc_code::unknown},     {301, grpc_code::unknown},
    };
    for (const auto& [http, code] : cases) {
        const GrpcStatus status = status_from_http_status(http);
        EXPECT_EQ(status.code, code) << http;
        EXPECT_EQ(status.message, "grpc-status header missing, mapped from HTTP status code " + std::to_string(http));
    }
}

TEST(GrpcStatus, ResetCodesMapToGrpcCodes) {
    const std::pair<std::uint32_t, int> cases[] = {
        {0x0, grpc_code::internal},  {0x1, grpc_code::internal},           {0x2, grpc_code::internal},
        {0x7, grpc_code::unavailable}, {0x8, grpc_code::cancelled},        {0xb, grpc_code::resource_exhausted},
        {0xc, grpc_code::permission_denied}, {0xd, grpc_code::internal},
    };
    for (const auto& [h2, code] : cases) EXPECT_EQ(code_from_h2_error(h2), code) << h2;
}

TEST(GrpcStatus, GrpcStatusHeaderValues) {
    EXPECT_EQ(parse_grpc_status("0"), 0);
    EXPECT_EQ(parse_grpc_status("14"), 14);
    EXPECT_EQ(parse_grpc_status("16"), 16);
    EXPECT_EQ(parse_grpc_status("17"), grpc_code::unknown);
    EXPECT_EQ(parse_grpc_status("123456789"), grpc_code::unknown);
    for (const char* bad : {"", "-1", "+1", "1 ", " 1", "x", "1x", "1234567890"}) {
        EXPECT_FALSE(parse_grpc_status(bad)) << '"' << bad << '"';
    }
}

TEST(GrpcStatus, GrpcMessageIsPercentDecoded) {
    EXPECT_EQ(percent_decode("plain text"), "plain text");
    EXPECT_EQ(percent_decode("100%25 sure%21"), "100% sure!");
    EXPECT_EQ(percent_decode("%C3%BCber"), "\xc3\xbc" "ber");
    EXPECT_EQ(percent_decode("%c3%bc"), "\xc3\xbc");
    // A '%' that starts no escape stays as it is.
    EXPECT_EQ(percent_decode("50%"), "50%");
    EXPECT_EQ(percent_decode("5%2"), "5%2");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(GrpcStatus, Base64Details) {
    EXPECT_EQ(base64_decode("CAMSBGJvb20="), (std::vector<std::uint8_t>{8, 3, 18, 4, 'b', 'o', 'o', 'm'}));
    EXPECT_EQ(base64_decode("CAMSBGJvb20"), (std::vector<std::uint8_t>{8, 3, 18, 4, 'b', 'o', 'o', 'm'}));
    EXPECT_EQ(base64_decode(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(base64_decode("C"));
    EXPECT_FALSE(base64_decode("CA*="));
}

TEST(ConnectionError, RendersKindAndCauses) {
    EXPECT_EQ((ConnectionError{"invalid URL", {"empty host"}}.render()), "invalid URL: empty host");
    EXPECT_EQ((ConnectionError{"transport error",
                               {"tcp connect error", describe_error(asio::error::connection_refused)}}
                   .render()),
              "transport error: tcp connect error: Connection refused (os error 111)");
    EXPECT_EQ(describe_error(asio::error::eof), "connection closed by the peer");
}

} // namespace
