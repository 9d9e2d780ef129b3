/*
 * Tests the executor framing codec without sockets. A frame is a 4-byte big-endian length followed
 * by a payload; request payloads are an 8-byte little-endian count and, per argument, an 8-byte
 * length and its bytes; response payloads are a 4-byte little-endian phase, an option tag byte
 * and, for tag 1, an 8-byte length and UTF-8 text. frame_reader is fed through feed, which
 * alternates next_frame with prepare and commit the way a socket reader would, so tests can vary
 * segment sizes and inspect the reader's state, buffered bytes and capacity.
 */
#include "executor/frame.hpp"
#include "executor/messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace velmora::executor;

namespace {

using bytes = std::vector<std::uint8_t>;

// Every non-hex character is skipped, so spaces and '|' separators are free; an odd trailing digit
// is dropped.
bytes from_hex(const std::string& hex) {
    bytes out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Strips the 4-byte length prefix.
bytes payload_of(const bytes& frame) { return bytes(frame.begin() + 4, frame.end()); }

// Builds a frame around any payload, including ones the encoders would refuse or never produce.
bytes framed(const bytes& payload) {
    bytes out(4);
    put_frame_prefix(out.data(), payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Feeds `input` to a reader in segments of `segment` bytes, collecting every
// frame it produces; stops at the first error.
struct fed {
    // Each complete payload the reader returned, copied out of the reader's storage.
    std::vector<bytes> frames;
    std::optional<ConnectionError> error;
};
// next_frame is drained before more input is prepared, so several frames in one segment all come
// out; the span it returns views the reader's buffer and is copied at once. Input is committed in
// pieces of at most `segment` bytes, never more than prepare offered.
fed feed(frame_reader& reader, const bytes& input, std::size_t segment) {
    fed out;
    std::size_t at = 0;
    for (;;) {
        auto next = reader.next_frame();
        if (auto* payload = std::get_if<std::span<const std::uint8_t>>(&next)) {
            out.frames.emplace_back(payload->begin(), payload->end());
            continue;
        }
        if (auto* error = std::get_if<ConnectionError>(&next)) {
            out.error = *error;
            return out;
        }
        // Input exhausted with no frame and no error: any partial frame stays in the reader for
        // the caller to inspect.
        if (at == input.size()) return out;
        auto room = reader.prepare();
        EXPECT_FALSE(room.empty());
        const std::size_t count = std::min({segment, room.size(), input.size() - at});
        std::memcpy(room.data(), input.data() + at, count);
        reader.commit(count);
        at += count;
    }
}

// 0x1E = 30 = 8 (count 2) + 8 + 4 ("echo") + 8 + 2 ("hi"); the empty command is only the zero
// count.
TEST(FrameCodec, RequestExamplesEncodeToTheirExactBytes) {
    const std::vector<std::string> echo_hi{"echo", "hi"};
    EXPECT_EQ(std::get<bytes>(encode_request_frame(echo_hi)),
              from_hex("00 00 00 1E | 02 00 00 00 00 00 00 00 | 04 00 00 00 00 00 00 00 | 65 63 68 6F |"
                       " 02 00 00 00 00 00 00 00 | 68 69"));
    EXPECT_EQ(std::get<bytes>(encode_request_frame({})), from_hex("00 00 00 08 | 00 00 00 00 00 00 00 00"));
}

// 258 is 0x0102, stored low byte first as 02 01 00 00; -5 is FB FF FF FF in two's complement; 0x11
// = 17 = 4 + 1 + 8 + 4. Each frame must decode and then re-encode to the same bytes.
TEST(FrameCodec, ResponseExamplesDecodeAndEncode) {
    const struct {
        std::string hex;
        ExecutorResponse response;
    } cases[] = {
        {"00 00 00 05 | 02 01 00 00 | 00", {258, std::nullopt}},
        {"00 00 00 11 | 01 00 00 00 | 01 | 04 00 00 00 00 00 00 00 | 6F 6F 70 73", {1, "oops"}},
        {"00 00 00 05 | FB FF FF FF | 00", {-5, std::nullopt}},
    };
    for (const auto& c : cases) {
        const bytes frame = from_hex(c.hex);
        frame_reader reader;
        auto got = feed(reader, frame, frame.size());
        ASSERT_EQ(got.frames.size(), 1u) << c.hex;
        EXPECT_EQ(std::get<ExecutorResponse>(decode_response(got.frames[0])), c.response) << c.hex;
        EXPECT_EQ(std::get<bytes>(encode_response_frame(c.response)), frame) << c.hex;
    }
}

// Covers an empty argument and multi-byte UTF-8, decoded from the payload alone.
TEST(FrameCodec, RequestRoundTripsThroughTheExecutorSide) {
    const std::vector<std::string> cmd{"sh", "-c", "", "grüße \xF0\x9F\x99\x82"};
    const bytes frame = std::get<bytes>(encode_request_frame(cmd));
    EXPECT_EQ(std::get<std::vector<std::string>>(decode_request(payload_of(frame))), cmd);
}

// The accepted frame is max_frame_size + 4 bytes and its prefix starts 00 80, so the limit applies
// to the payload. 1025 strings of 8192 bytes carry 8,396,800 bytes of text, over the limit
// although each string alone fits.
TEST(FrameCodec, RequestOfExactlyTheLimitIsAcceptedAndOneMoreRefused) {
    // Payload = 8 (count) + 8 (length) + text.
    std::vector<std::string> cmd{std::string(max_frame_size - 16, 'x')};
    auto accepted = encode_request_frame(cmd);
    ASSERT_TRUE(std::holds_alternative<bytes>(accepted));
    EXPECT_EQ(std::get<bytes>(accepted).size(), max_frame_size + 4);
    EXPECT_EQ(std::get<bytes>(accepted)[0], 0x00);
    EXPECT_EQ(std::get<bytes>(accepted)[1], 0x80);

    cmd[0].push_back('x');
    EXPECT_EQ(std::get<ConnectionError>(encode_request_frame(cmd)).text, "frame size too big");
    // Many strings whose sum passes the limit are refused too.
    std::vector<std::string> many(1025, std::string(8192, 'y'));
    EXPECT_EQ(std::get<ConnectionError>(encode_request_frame(many)).text, "frame size too big");
}

TEST(FrameCodec, ResponseFrameOfExactlyTheLimitIsAcceptedAndOneMoreRefusedBeforeAllocating) {
    // Payload layout: phase 0 in bytes 0 to 3, tag 1 at byte 4, the little-endian length in bytes
    // 5 to 12 and the reason from byte 13, so a length of max_frame_size - 13 fills it exactly.
    bytes payload(max_frame_size, 0);
    payload[4] = 1;
    const std::uint64_t length = max_frame_size - 13;
    for (int i = 0; i < 8; ++i) payload[5 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::fill(payload.begin() + 13, payload.end(), 'r');
    frame_reader reader;
    // 1 MiB segments keep the number of feed rounds small for a payload of max_frame_size bytes.
    auto got = feed(reader, framed(payload), 1 << 20);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(std::get<ExecutorResponse>(decode_response(got.frames[0])).reason->size(), length);

    frame_reader refusing;
    // 00 80 00 01 announces one byte more than the largest frame accepted above; the error has to
    // come from the prefix alone.
    auto refused = feed(refusing, from_hex("00 80 00 01"), 4);
    EXPECT_EQ(refused.error, ConnectionError{"frame size too big"});
    EXPECT_EQ(refusing.capacity(), frame_reader::initial_capacity) << "no room made for a refused frame";
    frame_reader huge;
    // The largest 32-bit length is refused the same way.
    EXPECT_EQ(feed(huge, from_hex("FF FF FF FF"), 4).error, ConnectionError{"frame size too big"});
}

TEST(FrameCodec, ReaderStartsSmallAndReservesRoomForAnAnnouncedFrame) {
    frame_reader reader;
    // A new reader has 8192 bytes of room and sits in the head state, waiting for a prefix.
    EXPECT_EQ(reader.capacity(), 8192u);
    EXPECT_EQ(reader.state(), frame_reader::decoder_state{frame_reader::head{}});
    // 00 01 00 00 announces 65536 payload bytes; with one of them in hand the reader is in
    // data{65536}, has grown to hold the whole payload and counts only the payload byte as
    // buffered.
    feed(reader, from_hex("00 01 00 00 | AA"), 5);
    EXPECT_EQ(reader.state(), frame_reader::decoder_state{frame_reader::data{65536}});
    EXPECT_GE(reader.capacity(), 65536u);
    EXPECT_EQ(reader.buffered(), 1u);
}

// An idle executor's connection reads nothing until its next task, so the
// room of a huge frame must be given back when the frame is consumed, not
// at the next read. Bytes of a following frame keep the room.
TEST(FrameCodec, RoomOfAHugeFrameIsGivenBackOnceNothingIsBuffered) {
    // A 1 MiB payload, far above the initial 8192 bytes, forces the reader to grow.
    const bytes huge = framed(bytes(1 << 20, 0x61));
    frame_reader reader;
    auto got = feed(reader, huge, huge.size());
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_GE(reader.capacity(), std::size_t{1} << 20);
    reader.release_spare_room();
    EXPECT_EQ(reader.capacity(), frame_reader::initial_capacity);

    bytes two = huge;
    const bytes small = framed(from_hex("06 00 00 00 | 00"));
    // Appends the first 3 prefix bytes of a second frame, so bytes remain buffered after the huge
    // frame is consumed.
    two.insert(two.end(), small.begin(), small.begin() + 3);
    frame_reader keeping;
    got = feed(keeping, two, two.size());
    ASSERT_EQ(got.frames.size(), 1u);
    keeping.release_spare_room();
    EXPECT_EQ(keeping.buffered(), 3u) << "buffered bytes are kept";
    // The rest of the small frame completes it, showing the kept bytes survived the release.
    got = feed(keeping, bytes(small.begin() + 3, small.end()), small.size());
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], payload_of(small));
}

TEST(FrameCodec, PrefixArrivingOneByteAtATimeAndPayloadSplitAnywhereMakeOneFrame) {
    const bytes frame = from_hex("00 00 00 11 | 01 00 00 00 | 01 | 04 00 00 00 00 00 00 00 | 6F 6F 70 73");
    // Segments of 1, 2, 3, 5 and 7 bytes cut the 21-byte frame at varied points, inside the prefix
    // too; afterwards nothing stays buffered.
    for (std::size_t segment : {1u, 2u, 3u, 5u, 7u}) {
        frame_reader reader;
        auto got = feed(reader, frame, segment);
        ASSERT_EQ(got.frames.size(), 1u) << "segment " << segment;
        EXPECT_EQ(got.frames[0], payload_of(frame));
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(FrameCodec, TwoFramesInOneSegmentComeOutOneAfterTheOther) {
    bytes both = std::get<bytes>(encode_response_frame({6, std::nullopt}));
    const bytes second = std::get<bytes>(encode_response_frame({7, "second"}));
    both.insert(both.end(), second.begin(), second.end());
    frame_reader reader;
    // One commit holds both frames; feed's drain loop yields them in order before asking for more
    // input.
    auto got = feed(reader, both, both.size());
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(std::get<ExecutorResponse>(decode_response(got.frames[0])), (ExecutorResponse{6, std::nullopt}));
    EXPECT_EQ(std::get<ExecutorResponse>(decode_response(got.frames[1])), (ExecutorResponse{7, "second"}));
}

TEST(FrameCodec, EndOfStreamBetweenFramesAndInsideOne) {
    frame_reader empty;
    // A reader that never received a byte is at a clean end.
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(empty.at_end_of_stream()));

    const bytes frame = std::get<bytes>(encode_response_frame({6, std::nullopt}));
    // Every cut inside the frame that leaves bytes buffered is an error; a
    // cut right after the prefix leaves none, which counts as the end.
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        // The response frame is 9 bytes, so cuts 1 to 8 are tried, each fed as one piece.
        frame_reader reader;
        auto got = feed(reader, bytes(frame.begin(), frame.begin() + static_cast<long>(cut)), cut);
        EXPECT_TRUE(got.frames.empty());
        if (cut == 4)
            EXPECT_TRUE(std::holds_alternative<EndOfStream>(reader.at_end_of_stream()));
        else
            EXPECT_EQ(std::get<ConnectionError>(reader.at_end_of_stream()).text, "bytes remaining on stream")
                << "cut " << cut;
    }
    frame_reader whole;
    EXPECT_EQ(feed(whole, frame, frame.size()).frames.size(), 1u);
    // After a whole frame nothing is buffered, so the stream ends cleanly.
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(whole.at_end_of_stream()));
}

// A response needs at least 5 payload bytes for phase and tag; a length of 2^64 - 1 with one byte
// behind it fails as a short payload. C3 28 has a bad continuation byte and ED A0 80 encodes a
// surrogate. Bytes after a complete response are ignored, and 00 00 00 80 decodes little-endian to
// INT32_MIN.
TEST(FrameCodec, ResponsePayloadDecodingErrors) {
    const struct {
        std::string payload_hex;
        std::variant<ExecutorResponse, ConnectionError> expected;
    } cases[] = {
        {"", ConnectionError{"unexpected end of payload"}},
        {"06 00 00", ConnectionError{"unexpected end of payload"}},
        {"06 00 00 00", ConnectionError{"unexpected end of payload"}},
        {"06 00 00 00 | 01 | 04 00 00", ConnectionError{"unexpected end of payload"}},
        {"06 00 00 00 | 01 | 04 00 00 00 00 00 00 00 | 6F 6F", ConnectionError{"unexpected end of payload"}},
        {"06 00 00 00 | 01 | FF FF FF FF FF FF FF FF | 6F", ConnectionError{"unexpected end of payload"}},
        {"06 00 00 00 | 02", ConnectionError{"invalid option tag: 2"}},
        {"06 00 00 00 | FF", ConnectionError{"invalid option tag: 255"}},
        {"06 00 00 00 | 01 | 02 00 00 00 00 00 00 00 | C3 28", ConnectionError{"invalid UTF-8 in reason"}},
        {"06 00 00 00 | 01 | 03 00 00 00 00 00 00 00 | ED A0 80", ConnectionError{"invalid UTF-8 in reason"}},
        {"06 00 00 00 | 00", ExecutorResponse{6, std::nullopt}},
        {"06 00 00 00 | 01 | 00 00 00 00 00 00 00 00", ExecutorResponse{6, ""}},
        {"06 00 00 00 | 00 | DE AD BE EF", ExecutorResponse{6, std::nullopt}},
        {"07 00 00 00 | 01 | 01 00 00 00 00 00 00 00 | 78 | 99 99", ExecutorResponse{7, "x"}},
        {"00 00 00 80 | 00", ExecutorResponse{INT32_MIN, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_response(from_hex(c.payload_hex)), c.expected) << c.payload_hex;
}

TEST(FrameCodec, RequestPayloadDecodingErrorsNeverTrustTheCount) {
    // A count of 2^64 - 1 with no elements behind it ends as a short payload.
    EXPECT_EQ(std::get<ConnectionError>(decode_request(from_hex("FF FF FF FF FF FF FF FF"))).text,
              "unexpected end of payload");
    // One argument announcing 5 bytes with only one present.
    EXPECT_EQ(std::get<ConnectionError>(decode_request(from_hex("01 00 00 00 00 00 00 00 | 05 00 00 00 00 00 00 00 | 61")))
                  .text,
              "unexpected end of payload");
    // Three bytes cannot hold the 8-byte count.
    EXPECT_EQ(std::get<ConnectionError>(decode_request(from_hex("05 00 00"))).text, "unexpected end of payload");
}

TEST(FrameCodec, Utf8ValidationIsStrict) {
    // Accepts sequences of 1 to 4 bytes, up to F4 8F BF BF, the highest code point.
    EXPECT_TRUE(is_valid_utf8(from_hex("")));
    EXPECT_TRUE(is_valid_utf8(from_hex("24 C2 A2 E2 82 AC F0 90 8D 88 F4 8F BF BF")));
    // Rejects a lone continuation byte, overlong forms (C0 AF, C1 BF, E0 80 AF, F0 80 80 AF), a
    // surrogate, a code point above U+10FFFF, the lead bytes F5 and FF that never start a
    // sequence, and sequences cut short.
    for (const char* bad : {"80", "C0 AF", "C1 BF", "E0 80 AF", "ED A0 80", "F0 80 80 AF", "F4 90 80 80", "F5 80 80 80",
                            "E2 82", "C2", "FF"})
        EXPECT_FALSE(is_valid_utf8(from_hex(bad))) << bad;
}

} // namespace
