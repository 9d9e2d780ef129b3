/*
 * Tests the heartbeat codec. HeartbeatRequest values must encode to exact bytes, and
 * encoded_length must agree with them. Wire bytes must decode to a HeartbeatResponse or fail with
 * an exact error text, and group nesting has a depth limit. Messages and strings must render as
 * fixed text. Most tests are tables of named cases run in a loop under SCOPED_TRACE, so a failure
 * names its case. Expected bytes are written as hex through from_hex and to_hex from the support
 * header.
 */
#include "pb/messages.hpp"

#include "pb/messages_test_support.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace velmora::pb;
using namespace velmora::pb::test;

namespace {

// ---------------------------------------------------------------------------
// Encoding HeartbeatRequest

TaskStatus status(std::string task_id, std::int32_t phase, std::string reason = "") {
    // Fills namespace and workflow_id with the fixed "ns" and "wf", so a case only states the
    // fields it varies; reason defaults to empty.
    return {std::move(task_id), "ns", "wf", phase, std::move(reason)};
}

// One encoding case: a label shown on failure, the request, and the exact bytes expected as a
// blank-separated hex string.
struct encode_case {
    const char* name;
    HeartbeatRequest request;
    std::string expected;
};

// Built fresh on each call, so each test run gets its own copies of the requests.
std::vector<encode_case> encode_cases() {
    // Worked example traced: "w" gives key 0A, length 01, then 77, and "q" follows as 12 01 71.
    // Capacity{0,1,0,5} becomes 1A 04 with body 10 01 20 05. Its zero counters are left out, but a
    // present capacity or status is written even when its body is empty ("1A 00", "22 00"). A -1
    // phase is sign-extended to 64 bits, so it takes ten varint bytes.
    return {
        {"worked example", {"w", "q", Capacity{0, 1, 0, 5}, {}}, "0A 01 77 12 01 71 1A 04 10 01 20 05"},
        {"empty request without capacity", {}, ""},
        {"all-zero capacity is still written", {"w", "", Capacity{}, {}}, "0A 01 77 1A 00"},
        {"empty status is still written", {"", "", std::nullopt, {TaskStatus{}}}, "22 00"},
        {"negative phase takes ten bytes",
         {"", "", std::nullopt, {TaskStatus{"", "", "", -1, ""}}},
         "22 0B 20 FF FF FF FF FF FF FF FF FF 01"},
        {"full status",
         {"", "", std::nullopt, {status("t1", 3, "r")}},
         "22 11 0A 02 74 31 12 02 6E 73 1A 02 77 66 20 03 2A 01 72"},
        {"statuses in list order",
         {"", "", std::nullopt, {TaskStatus{"a", "", "", 0, ""}, TaskStatus{"", "", "", 7, ""}}},
         "22 03 0A 01 61 22 02 20 07"},
        {"counter extremes",
         {"", "", Capacity{INT_MIN, INT_MAX, -2, 128}, {}},
         "1A 1F 08 80 80 80 80 F8 FF FF FF FF 01 10 FF FF FF FF 07"
         " 18 FE FF FF FF FF FF FF FF FF 01 20 80 01"},
        {"UTF-8 passes through", {"\xC3\xA9", "", std::nullopt, {}}, "0A 02 C3 A9"},
    };
}

// Each case checks both the bytes and encoded_length, since encoding relies on the precomputed
// length.
TEST(RequestEncoding, ProducesExactBytes) {
    for (const encode_case& c : encode_cases()) {
        SCOPED_TRACE(c.name);
        const bytes encoded = encode(c.request);
        // Comparing hex text rather than vectors makes a failure print readable bytes.
        // Round-tripping the expected string through from_hex and to_hex normalises its spacing
        // and case.
        EXPECT_EQ(to_hex(encoded), to_hex(from_hex(c.expected)));
        // encoded_length must match the real size exactly; a disagreement would break the single
        // exact allocation tested below.
        EXPECT_EQ(encoded_length(c.request), encoded.size());
    }
}

TEST(RequestEncoding, LengthPrefixesGrowWithTheirPayload) {
    // 200 bytes need a two-byte length; a status of 16,384 bytes a three-byte one.
    const std::string worker(200, 'a');
    // 16,381 is chosen so the status body is 1 key byte + 2 length bytes + 16,381 = 16,384 = 2^14,
    // the first length needing a three-byte varint.
    const std::string reason(16'381, 'r');
    const HeartbeatRequest request{worker, "", std::nullopt, {TaskStatus{"", "", "", 0, reason}}};

    // 200 needs two varint bytes: its low seven bits 0x48 get the continuation bit (C8), and the
    // remaining 1 follows.
    bytes expected = from_hex("0A C8 01");
    expected.insert(expected.end(), worker.begin(), worker.end());
    // Key 0x2A for reason (field 5, length-delimited), plus the two bytes FD 7F that encode
    // 16,381.
    const std::size_t status_length = 1 + 2 + reason.size();
    ASSERT_EQ(status_length, 16'384u);
    // Field 4, wire type 2 gives key 0x22; the varint for 16,384 that follows is three bytes (80
    // 80 01).
    append_key(expected, 4, 2);
    append_varint(expected, status_length);
    // The reason's key and its two-byte length, 0xFD 0x7F: 0x7D with the continuation bit, then
    // 0x7F.
    expected.insert(expected.end(), {0x2A, 0xFD, 0x7F});
    expected.insert(expected.end(), reason.begin(), reason.end());

    EXPECT_EQ(encode(request), expected);
    // Checks the nested length by itself, the same value the outer length prefix was built from.
    EXPECT_EQ(encoded_length(request.task_statuses[0]), status_length);
}

TEST(RequestEncoding, EmbeddedMessageLengths) {
    EXPECT_EQ(encoded_length(Capacity{}), 0u);
    EXPECT_EQ(encoded_length(Capacity{0, 1, 0, 5}), 4u);
    // An absent or zero field costs nothing. A negative int32 costs one key byte plus ten varint
    // bytes, giving 11.
    EXPECT_EQ(encoded_length(Capacity{-1, 0, 0, 0}), 11u);
    // Every varint width an int32 can take: 1 to 5 bytes, or 10 when negative.
    EXPECT_EQ(encoded_length(Capacity{127, 128, 16'383, 16'384}), 2u + 3 + 3 + 4);
    // Each expected sum is one key byte plus the varint width: 2^21-1 fits in 3 bytes, 2^21 needs
    // 4, 2^28-1 needs 4 and 2^28 needs 5.
    EXPECT_EQ(encoded_length(Capacity{(1 << 21) - 1, 1 << 21, (1 << 28) - 1, 1 << 28}), 4u + 5 + 5 + 6);
    // INT_MAX fits in five varint bytes (6 with the key), while INT_MIN is negative and takes ten
    // (11).
    EXPECT_EQ(encoded_length(Capacity{INT_MAX, INT_MIN, 0, 0}), 6u + 11);
    EXPECT_EQ(encoded_length(TaskStatus{}), 0u);
    EXPECT_EQ(encoded_length(status("t1", 3, "r")), 17u);
}

// The one-argument encode must reserve exactly encoded_length bytes. The two-argument form appends
// after what the vector already holds and keeps its contents.
TEST(RequestEncoding, AppendsAfterExistingBytesWithOneExactAllocation) {
    const HeartbeatRequest request{"w", "q", Capacity{0, 1, 0, 5}, {status("t1", 3)}};
    const std::size_t length = encoded_length(request);

    const bytes fresh = encode(request);
    // capacity equal to size shows the buffer was sized once from encoded_length, not grown.
    EXPECT_EQ(fresh.capacity(), fresh.size());

    // A frame prefix written first, with room reserved for the message.
    bytes framed = {0, 0, 0, 0, static_cast<std::uint8_t>(length)};
    // With room reserved up front, any reallocation inside encode would move data() and fail the
    // pointer check below.
    framed.reserve(5 + length);
    const std::uint8_t* storage = framed.data();
    encode(request, framed);
    EXPECT_EQ(framed.data(), storage) << "reallocated";
    ASSERT_EQ(framed.size(), 5 + length);
    // The prefix bytes written before encoding must come through unchanged.
    EXPECT_EQ(bytes(framed.begin(), framed.begin() + 5), bytes({0, 0, 0, 0, static_cast<std::uint8_t>(length)}));
    EXPECT_EQ(bytes(framed.begin() + 5, framed.end()), fresh);
}

// ---------------------------------------------------------------------------
// Decoding HeartbeatResponse

HeartbeatResponse response(std::string task_id, std::string namespace_, std::string workflow_id,
                           std::vector<std::string> cmd, std::int32_t operation) {
    // Builds a response positionally; the fields follow the same order as operator== and render.
    return {std::move(task_id), std::move(namespace_), std::move(workflow_id), std::move(cmd),
            operation};
}

// One decoding case: label, hex input, and the message the decoder must produce.
struct decode_case {
    const char* name;
    std::string input;
    HeartbeatResponse expected;
};

TEST(ResponseDecoding, AcceptsValidInput) {
    // Traces: "28 85 80 80 80 10" is 5 + 2^32, and only the low 32 bits survive, giving 5. "80 80
    // 80 80 08" is 2^31, which wraps to INT_MIN. A repeated scalar field keeps the last value,
    // while repeated cmd entries append.
    const std::vector<decode_case> cases = {
        {"empty input is an Ack with defaults", "", {}},
        {"assignment",
         "0A 02 74 31 12 02 6E 73 1A 02 77 66 22 02 6C 73 22 02 2D 6C 28 01",
         response("t1", "ns", "wf", {"ls", "-l"}, 1)},
        {"no operation field is Ack", "0A 02 74 31", response("t1", "", "", {}, 0)},
        {"operation outside the enumeration survives", "28 07", response("", "", "", {}, 7)},
        {"operation keeps the low 32 bits", "28 85 80 80 80 10", response("", "", "", {}, 5)},
        {"operation 2^31 wraps negative", "28 80 80 80 80 08", response("", "", "", {}, INT_MIN)},
        {"negative operation in ten bytes", "28 FF FF FF FF FF FF FF FF FF 01",
         response("", "", "", {}, -1)},
        {"cmd entries build the list in wire order", "22 01 61 22 00 22 01 63",
         response("", "", "", {"a", "", "c"}, 0)},
        {"last task_id wins", "0A 01 61 0A 01 62", response("b", "", "", {}, 0)},
        {"last operation wins", "28 01 28 02", response("", "", "", {}, 2)},
        {"an empty string resets an earlier one", "12 01 61 12 00", response("", "", "", {}, 0)},
        {"fields in any order", "28 02 1A 01 77 0A 01 74", response("t", "", "w", {}, 2)},
        {"non-minimal varints are accepted", "8A 80 00 81 00 74 A8 80 80 00 01",
         response("t", "", "", {}, 1)},
        {"multi-byte UTF-8 of every length",
         "0A 0A 7F DF BF EF BF BF F4 8F BF BF",
         response("\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "", "", {}, 0)},
        {"unknown fields of every wire type are skipped",
         "48 96 01 0A 01 74 49 01 02 03 04 05 06 07 08 4A 03 0A 01 78 "
         "4D 01 02 03 04 4B 08 01 53 0A 01 79 54 4C 28 01",
         response("t", "", "", {}, 1)},
        {"known field numbers inside an unknown group are not applied",
         "0A 01 74 4B 0A 01 78 28 02 4C", response("t", "", "", {}, 0)},
        {"unknown field with the largest field number",
         "F8 FF FF FF 0F 01 28 01", response("", "", "", {}, 1)},
        {"group closed by a key whose number was written long", "4B CC 00",
         response("", "", "", {}, 0)},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeResult result = decode_heartbeat_response(from_hex(c.input));
        // ASSERT inside the loop returns from the whole test, so one rejected case skips the rest.
        // The streamed text prints the decoder's error.
        ASSERT_TRUE(result.message) << result.error;
        // Relies on operator== and PrintTo from the support header for the comparison and failure
        // output.
        EXPECT_EQ(*result.message, c.expected);
        // A successful decode must leave the error empty, not just set the message.
        EXPECT_EQ(result.error, "");
    }
}

// The expected text omits the common "failed to decode Protobuf message: " prefix, which the loop
// adds.
struct error_case {
    const char* name;
    std::string input;
    std::string error;  // after "failed to decode Protobuf message: "
};

TEST(ResponseDecoding, RejectsFaultsWithTheirExactText) {
    // Traces: "80 80 80 80 10" decodes to 2^32, a key too wide for 32 bits. "07" is field 0 with
    // wire type 7, and the wire type error is reported first. An end-group key that closes a group
    // is accepted only with the number of the group it closes.
    const std::vector<error_case> cases = {
        // A known field's own fault names the field.
        {"length missing", "0A", "HeartbeatResponse.task_id: invalid varint"},
        {"length ends mid-varint", "12 80", "HeartbeatResponse.namespace: invalid varint"},
        {"length over ten bytes", "1A 80 80 80 80 80 80 80 80 80 80 00",
         "HeartbeatResponse.workflow_id: invalid varint"},
        {"tenth length byte above 1", "0A FF FF FF FF FF FF FF FF FF 02",
         "HeartbeatResponse.task_id: invalid varint"},
        {"string shorter than its length", "0A 05 61 62", "HeartbeatResponse.task_id: buffer underflow"},
        {"length of 2^64-1", "22 FF FF FF FF FF FF FF FF FF 01", "HeartbeatResponse.cmd: buffer underflow"},
        {"operation missing", "28", "HeartbeatResponse.operation: invalid varint"},
        {"operation over ten bytes", "28 FF FF FF FF FF FF FF FF FF FF 01",
         "HeartbeatResponse.operation: invalid varint"},
        {"operation as a string", "2A 00",
         "HeartbeatResponse.operation: invalid wire type: LengthDelimited (expected Varint)"},
        {"operation as fixed32", "2D 00 00 00 00",
         "HeartbeatResponse.operation: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"task_id as a varint", "08 01",
         "HeartbeatResponse.task_id: invalid wire type: Varint (expected LengthDelimited)"},
        {"namespace as fixed64", "11 00 00 00 00 00 00 00 00",
         "HeartbeatResponse.namespace: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
        {"workflow_id as a group", "1B 1C",
         "HeartbeatResponse.workflow_id: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"cmd as an end-group key", "24",
         "HeartbeatResponse.cmd: invalid wire type: EndGroup (expected LengthDelimited)"},
        {"string with a stray continuation byte", "0A 01 80",
         "HeartbeatResponse.task_id: invalid string value: data is not UTF-8 encoded"},
        {"overlong two-byte form", "12 02 C0 80",
         "HeartbeatResponse.namespace: invalid string value: data is not UTF-8 encoded"},
        {"overlong three-byte form", "12 03 E0 80 80",
         "HeartbeatResponse.namespace: invalid string value: data is not UTF-8 encoded"},
        {"overlong four-byte form", "12 04 F0 8F BF BF",
         "HeartbeatResponse.namespace: invalid string value: data is not UTF-8 encoded"},
        {"surrogate", "1A 03 ED A0 80",
         "HeartbeatResponse.workflow_id: invalid string value: data is not UTF-8 encoded"},
        {"past U+10FFFF", "22 04 F4 90 80 80",
         "HeartbeatResponse.cmd: invalid string value: data is not UTF-8 encoded"},
        {"sequence cut by the string's end", "22 02 E2 82 22 01 AC",
         "HeartbeatResponse.cmd: invalid string value: data is not UTF-8 encoded"},
        {"bad UTF-8 after a valid cmd entry", "22 01 61 22 01 FF",
         "HeartbeatResponse.cmd: invalid string value: data is not UTF-8 encoded"},
        {"fault after valid fields", "0A 01 74 28 01 0A 01", "HeartbeatResponse.task_id: buffer underflow"},

        // Faults in a key carry no field.
        {"key ends mid-varint", "0A 01 74 80", "invalid varint"},
        {"key over ten bytes", "80 80 80 80 80 80 80 80 80 80 00", "invalid varint"},
        {"key above 32 bits", "80 80 80 80 10", "invalid key value: 4294967296"},
        {"largest 64-bit key", "FF FF FF FF FF FF FF FF FF 01", "invalid key value: 18446744073709551615"},
        {"wire type 6", "0E", "invalid wire type value: 6"},
        {"wire type 7 in the largest 32-bit key", "FF FF FF FF 0F", "invalid wire type value: 7"},
        {"wire type checked before field number", "07", "invalid wire type value: 7"},
        {"field number 0", "00", "invalid tag value: 0"},
        {"field number 0 with a length", "02 00", "invalid tag value: 0"},

        // Faults while skipping an unknown field carry no field either.
        {"unknown varint missing", "48", "invalid varint"},
        {"unknown varint over ten bytes", "48 FF FF FF FF FF FF FF FF FF 02", "invalid varint"},
        {"unknown fixed64 short", "49 01 02 03 04 05 06 07", "buffer underflow"},
        {"unknown fixed32 short", "4D 01 02 03", "buffer underflow"},
        {"unknown payload short", "4A 03 01 02", "buffer underflow"},
        {"unknown payload length missing", "4A", "invalid varint"},
        {"unknown payload is not checked as UTF-8", "4A 01 FF 0A 01", "HeartbeatResponse.task_id: buffer underflow"},
        {"end group with no group", "4C", "unexpected end group tag"},
        {"end group of a known field number with no group", "0A 01 74 0C",
         "HeartbeatResponse.task_id: invalid wire type: EndGroup (expected LengthDelimited)"},
        {"group closed by another field number", "4B 54", "unexpected end group tag"},
        {"inner group closed by the outer number", "4B 53 4C", "unexpected end group tag"},
        {"group never closed", "4B 48 01", "invalid varint"},
        {"bad key inside a group", "4B 00", "invalid tag value: 0"},
        {"wire type 6 inside a group", "4B 4E", "invalid wire type value: 6"},
        {"known field number inside a group is skipped, so its fault is unnamed", "4B 0A 05 4C",
         "buffer underflow"},
    };
    // EXPECT rather than ASSERT here, so every error case runs even after one fails.
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeResult result = decode_heartbeat_response(from_hex(c.input));
        // gtest evaluates the streamed text only when the check fails, so the dereference runs
        // only when a message was wrongly produced.
        EXPECT_FALSE(result.message) << render(*result.message);
        EXPECT_EQ(result.error, "failed to decode Protobuf message: " + c.error);
    }
}

// `depth` groups of field 9 nested in each other, with `inner` inside the
// innermost.
bytes nested_groups(int depth, const bytes& inner) {
    // Keys 0x4B open and 0x4C close field-9 groups. The trailing operation = 1 lets an accepted
    // case prove that decoding went on past the groups.
    bytes out;
    for (int i = 0; i < depth; ++i) append_key(out, 9, 3);
    out.insert(out.end(), inner.begin(), inner.end());
    for (int i = 0; i < depth; ++i) append_key(out, 9, 4);
    append_varint_field(out, 5, 1);
    return out;
}

TEST(ResponseDecoding, GroupNestingIsBoundedAtOneHundred) {
    // Key 0x50 is field 10, wire type 0, with value 1; the key must sit inside the innermost group
    // for the depth to count.
    const bytes field = from_hex("50 01");  // field 10, varint
    struct nesting_case {
        int depth;
        bytes inner;
        bool accepted;
    };
    // The boundary in these cases: 100 empty groups and a field inside 99 groups pass, while a
    // field inside 100 groups or 101 groups fail. The depth of 5000 checks that the decoder fails
    // cleanly rather than recursing without bound.
    const std::vector<nesting_case> cases = {
        {99, field, true},  {100, {}, true},    {100, field, false},
        {101, {}, false},   {5000, {}, false},
    };
    for (const nesting_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << " groups, " << c.inner.size() << " bytes inside");
        const DecodeResult result = decode_heartbeat_response(nested_groups(c.depth, c.inner));
        if (c.accepted) {
            ASSERT_TRUE(result.message) << result.error;
            EXPECT_EQ(result.message->operation, 1);
        } else {
            EXPECT_FALSE(result.message);
            EXPECT_EQ(result.error, "failed to decode Protobuf message: recursion limit reached");
        }
    }
}

TEST(ResponseDecoding, OperationAccessorNamesOnlyKnownNumbers) {
    HeartbeatResponse message;
    const std::vector<std::pair<std::int32_t, std::optional<Operation>>> cases = {
        {0, Operation::Ack},   {1, Operation::Assign}, {2, Operation::Delete},
        {3, std::nullopt},     {7, std::nullopt},      {-1, std::nullopt},
        {INT_MIN, std::nullopt},
    };
    // One message is reused; only operation changes between cases, so nothing else can affect
    // known_operation.
    for (const auto& [number, expected] : cases) {
        message.operation = number;
        EXPECT_EQ(message.known_operation(), expected) << number;
    }
}

// ---------------------------------------------------------------------------
// Rendering

TEST(Rendering, Examples) {
    // Known operation numbers render by name, and cmd renders as a bracketed list of quoted
    // strings.
    EXPECT_EQ(render(response("t1", "ns", "wf", {"ls", "-l"}, 1)),
              R"(HeartbeatResponse { task_id: "t1", namespace: "ns", workflow_id: "wf", cmd: ["ls", "-l"], operation: Assign })");
    // A present capacity renders wrapped in Some(...), and each status lists all five fields,
    // empty ones included.
    EXPECT_EQ(render(HeartbeatRequest{"w", "foo", Capacity{1, 1, 0, 5}, {status("t1", 3)}}),
              R"(HeartbeatRequest { worker_id: "w", queue_id: "foo", capacity: Some(Capacity { execution_count: 1, execution_limit: 1, backlog_count: 0, backlog_limit: 5 }), task_statuses: [TaskStatus { task_id: "t1", namespace: "ns", workflow_id: "wf", phase: 3, reason: "" }] })");
}

TEST(Rendering, EmptyAndUnusualValues) {
    EXPECT_EQ(render(HeartbeatResponse{}),
              R"(HeartbeatResponse { task_id: "", namespace: "", workflow_id: "", cmd: [], operation: Ack })");
    EXPECT_EQ(render(response("", "", "", {"x"}, 2)),
              R"(HeartbeatResponse { task_id: "", namespace: "", workflow_id: "", cmd: ["x"], operation: Delete })");
    // Numbers outside 0 to 2 render as plain integers, including INT_MIN below.
    EXPECT_EQ(render(response("", "", "", {}, 7)),
              R"(HeartbeatResponse { task_id: "", namespace: "", workflow_id: "", cmd: [], operation: 7 })");
    EXPECT_EQ(render(response("", "", "", {}, INT_MIN)),
              R"(HeartbeatResponse { task_id: "", namespace: "", workflow_id: "", cmd: [], operation: -2147483648 })");
    EXPECT_EQ(render(HeartbeatRequest{}),
              R"(HeartbeatRequest { worker_id: "", queue_id: "", capacity: None, task_statuses: [] })");
    EXPECT_EQ(render(HeartbeatRequest{"", "", std::nullopt, {status("a", -1, "x"), status("b", 7)}}),
              R"(HeartbeatRequest { worker_id: "", queue_id: "", capacity: None, task_statuses: [)"
              R"(TaskStatus { task_id: "a", namespace: "ns", workflow_id: "wf", phase: -1, reason: "x" }, )"
              R"(TaskStatus { task_id: "b", namespace: "ns", workflow_id: "wf", phase: 7, reason: "" }] })");
    // Capacity renders alone too, with negative and extreme counters printed in decimal.
    EXPECT_EQ(render(Capacity{INT_MIN, INT_MAX, 0, -5}),
              "Capacity { execution_count: -2147483648, execution_limit: 2147483647, "
              "backlog_count: 0, backlog_limit: -5 }");
}

TEST(Rendering, StringEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1B\x1F", R"("\u{1}\u{1b}\u{1f}")"},
        {"del\x7F", R"("del\u{7f}")"},
        {"c1 \xC2\x80 \xC2\x9F", R"("c1 \u{80} \u{9f}")"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u{2028}para\u{2029}")"},
        // Printable beyond ASCII goes out as it is, including the first
        // character after the C1 block and invisible format characters.
        {"\xC2\xA0\xC2\xAD caf\xC3\xA9 \xE2\x80\x8B \xF0\x9F\x98\x80 ' /",
         "\"\xC2\xA0\xC2\xAD caf\xC3\xA9 \xE2\x80\x8B \xF0\x9F\x98\x80 ' /\""},
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        // Not UTF-8: cannot come from a decoded message, but an error text may
        // carry it.
        {"a\xFF\xC0\x80z", R"("a\xff\xc0\x80z")"},
        {"cut \xE2\x82", R"("cut \xe2\x82")"},
        {"", R"("")"},
    };
    // Each case compares the full quoted output, surrounding quotes included.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(quoted(text), expected);
    }
    EXPECT_EQ(quoted("a\"b"), R"("a\"b")");
    // Checks that render applies the same escaping to every string field and to each cmd entry.
    EXPECT_EQ(render(response("\"\\", "\n", "", {"\t", std::string(1, '\0')}, 0)),
              R"(HeartbeatResponse { task_id: "\"\\", namespace: "\n", workflow_id: "", cmd: ["\t", "\0"], operation: Ack })");
}

} // namespace
