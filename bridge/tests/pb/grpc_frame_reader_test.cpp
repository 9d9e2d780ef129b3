#include "pb/grpc_frame_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

using velmora::pb::GrpcStatus;
using velmora::pb::grpc_frame_reader;
namespace grpc_code = velmora::pb::grpc_code;

namespace {

using bytes = std::vector<std::uint8_t>;

bytes framed(const bytes& message, std::uint8_t flag = 0) {
    const auto n = static_cast<std::uint32_t>(message.size());
    bytes out = {flag, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// What a body gives when cut into `chunks` and fed chunk by chunk: every
// message in order, then the failure (if any), then what finish() reports.
struct outcome {
    std::vector<bytes> messages;
    std::optional<GrpcStatus> failure;
    std::optional<GrpcStatus> at_end;
};

outcome feed(const std::vector<bytes>& chunks) {
    grpc_frame_reader reader;
    outcome result;
    for (const auto& chunk : chunks) {
        std::span<const std::uint8_t> input(chunk);
        while (!input.empty() && !result.failure) {
            auto event = reader.read(input);
            if (auto* message = std::get_if<bytes>(&event)) {
                result.messages.push_back(std::move(*message));
            } else if (auto* failure = std::get_if<GrpcStatus>(&event)) {
                result.failure = std::move(*failure);
            }
        }
        if (result.failure) break;
    }
    result.at_end = reader.finish();
    return result;
}

std::vector<bytes> one_byte_chunks(const bytes& body) {
    std::vector<bytes> chunks;
    for (auto b : body) chunks.push_back({b});
    return chunks;
}

const std::string compressed_text =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";

TEST(GrpcFrameReader, MessagesComeOutWhole) {
    const bytes a = {0x0a, 0x02, 0x74, 0x31};
    const bytes b = {0x28, 0x01};
    const bytes body = concat({framed(a), framed({}), framed(b)});

    struct {
        const char* name;
        std::vector<bytes> chunks;
    } cases[] = {
        {"all at once", {body}},
        {"one byte per chunk", one_byte_chunks(body)},
        {"split inside the prefix", {bytes(body.begin(), body.begin() + 3), bytes(body.begin() + 3, body.end())}},
        {"split between prefix and message",
         {bytes(body.begin(), body.begin() + 5), bytes(body.begin() + 5, body.end())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome got = feed(c.chunks);
        ASSERT_FALSE(got.failure) << got.failure->render();
        ASSERT_EQ(got.messages.size(), 3u);
        EXPECT_EQ(got.messages[0], a);
        EXPECT_EQ(got.messages[1], bytes{});
        EXPECT_EQ(got.messages[2], b);
        EXPECT_FALSE(got.at_end);
    }
}

TEST(GrpcFrameReader, StopsAtTheEndOfEachMessage) {
    grpc_frame_reader reader;
    const bytes body = concat({framed({1}), framed({2, 3})});
    std::span<const std::uint8_t> input(body);
    auto first = reader.read(input);
    ASSERT_TRUE(std::holds_alternative<bytes>(first));
    EXPECT_EQ(std::get<bytes>(first), bytes{1});
    EXPECT_EQ(input.size(), 7u) << "the second frame must stay with the caller";
    auto second = reader.read(input);
    ASSERT_TRUE(std::holds_alternative<bytes>(second));
    EXPECT_EQ(std::get<bytes>(second), (bytes{2, 3}));
    EXPECT_TRUE(input.empty());
    EXPECT_TRUE(std::holds_alternative<grpc_frame_reader::need_more>(reader.read(input)));
}

TEST(GrpcFrameReader, BadFramesFail) {
    const std::uint32_t limit = grpc_frame_reader::max_message_length;
    struct {
        const char* name;
        bytes body;
        int code;
        std::string message;
        std::size_t messages_before;
    } cases[] = {
        {"compressed flag", concat({framed({1, 2}), framed({3}, 1)}), grpc_code::internal, compressed_text, 1},
        {"flag 2", framed({3}, 2), grpc_code::internal,
         "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1)", 0},
        {"flag 0x80", framed({3}, 0x80), grpc_code::internal,
         "protocol error: received message with invalid compression flag: 128 (valid flags are 0 and 1)", 0},
        {"one byte over the limit", {0, 0, 0x40, 0, 1}, grpc_code::out_of_range,
         "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes", 0},
        {"5 MiB", {0, 0, 0x50, 0, 0}, grpc_code::out_of_range,
         "Error, message length too large: found 5242880 bytes, the limit is: 4194304 bytes", 0},
        {"largest length", {0, 0xff, 0xff, 0xff, 0xff}, grpc_code::out_of_range,
         "Error, message length too large: found 4294967295 bytes, the limit is: 4194304 bytes", 0},
    };
    ASSERT_EQ(limit, 4194304u);
    for (const auto& c : cases) {
        for (bool byte_by_byte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? ", byte by byte" : ""));
            const outcome got = feed(byte_by_byte ? one_byte_chunks(c.body) : std::vector<bytes>{c.body});
            EXPECT_EQ(got.messages.size(), c.messages_before);
            ASSERT_TRUE(got.failure);
            EXPECT_EQ(got.failure->code, c.code);
            EXPECT_EQ(got.failure->message, c.message);
        }
    }
}

TEST(GrpcFrameReader, OversizedFrameFailsOnItsPrefixWithoutTakingTheRest) {
    grpc_frame_reader reader;
    bytes body = {0, 0, 0x50, 0, 0};
    body.resize(body.size() + 1000, 0xab);
    std::span<const std::uint8_t> input(body);
    auto event = reader.read(input);
    ASSERT_TRUE(std::holds_alternative<GrpcStatus>(event));
    EXPECT_EQ(input.size(), 1000u);
    // A failure is final.
    auto again = reader.read(input);
    ASSERT_TRUE(std::holds_alternative<GrpcStatus>(again));
    EXPECT_EQ(std::get<GrpcStatus>(again).code, grpc_code::out_of_range);
    EXPECT_EQ(input.size(), 1000u);
}

TEST(GrpcFrameReader, MessageOfExactlyTheLimitIsAccepted) {
    bytes message(grpc_frame_reader::max_message_length, 0x5a);
    const outcome got = feed({framed(message)});
    ASSERT_FALSE(got.failure) << got.failure->render();
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].size(), message.size());
}

TEST(GrpcFrameReader, BodyEndingInsideAFrameFails) {
    const bytes whole = framed({1, 2, 3, 4});
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        const outcome got = feed({concat({framed({9}), bytes(whole.begin(), whole.begin() + cut)})});
        EXPECT_EQ(got.messages.size(), 1u);
        ASSERT_TRUE(got.at_end);
        EXPECT_EQ(got.at_end->code, grpc_code::internal);
        EXPECT_EQ(got.at_end->message, "Unexpected EOF decoding stream.");
    }
}

// Whatever the chunking, the same messages come out in the same order.
TEST(GrpcFrameReader, AnyChunkingGivesTheSameMessages) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 500; ++round) {
        std::vector<bytes> messages(random() % 8);
        bytes body;
        for (auto& message : messages) {
            message.resize(random() % 3 == 0 ? 0 : random() % 3000);
            for (auto& b : message) b = static_cast<std::uint8_t>(random());
            const bytes frame = framed(message);
            body.insert(body.end(), frame.begin(), frame.end());
        }
        std::vector<bytes> chunks;
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t size = std::min<std::size_t>(body.size() - at, 1 + random() % 700);
            chunks.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(at),
                                body.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
        }
        const outcome got = feed(chunks);
        ASSERT_FALSE(got.failure) << "round " << round;
        ASSERT_EQ(got.messages, messages) << "round " << round;
        ASSERT_FALSE(got.at_end) << "round " << round;
    }
}

// Arbitrary bytes end in messages, a failure or a wait for more; never in
// anything that takes a frame past the limit.
TEST(GrpcFrameReader, ArbitraryBytesNeverBreakTheReader) {
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        bytes body(random() % 64);
        for (auto& b : body) b = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 3 : random());
        const outcome got = feed(one_byte_chunks(body));
        std::size_t framed_bytes = 0;
        for (const auto& message : got.messages) {
            ASSERT_LE(message.size(), grpc_frame_reader::max_message_length);
            framed_bytes += 5 + message.size();
        }
        ASSERT_LE(framed_bytes, body.size());
        if (got.failure) {
            EXPECT_TRUE(got.failure->code == grpc_code::internal || got.failure->code == grpc_code::out_of_range);
        } else if (framed_bytes == body.size()) {
            EXPECT_FALSE(got.at_end);
        } else {
            ASSERT_TRUE(got.at_end);
            EXPECT_EQ(got.at_end->message, "Unexpected EOF decoding stream.");
        }
    }
}

} // namespace
