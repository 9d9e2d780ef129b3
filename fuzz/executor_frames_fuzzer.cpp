// libFuzzer target: the byte stream an executor sends on its connection.
// The input goes through the connection's frame_reader the way the socket
// loop feeds it (prepare, copy, commit), in pieces whose lengths come from
// the input; every complete payload is decoded as an ExecutorResponse, and
// also as an ExecutorRequest, which is what the executor program decodes
// from the same framing.
//
// Checks beyond the sanitizers: no payload over the frame limit; a decoded
// response encodes and decodes back to itself; the end-of-stream verdict
// agrees with what is buffered; the same stream fed in one piece gives the
// same frames.

#include "executor/frame.hpp"
#include "executor/messages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace velmora::executor;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

void decode_payload(std::span<const std::uint8_t> payload) {
    const auto response = decode_response(payload);
    if (const auto* decoded = std::get_if<ExecutorResponse>(&response)) {
        if (decoded->reason) {
            check(is_valid_utf8({reinterpret_cast<const std::uint8_t*>(decoded->reason->data()),
                                 decoded->reason->size()}),
                  "reason is not UTF-8");
        }
        const auto frame = encode_response_frame(*decoded);
        check(std::holds_alternative<std::vector<std::uint8_t>>(frame), "a decoded response does not encode");
        const auto& bytes = std::get<std::vector<std::uint8_t>>(frame);
        check(bytes.size() >= 4 && bytes.size() - 4 <= payload.size(), "re-encoding is longer than its source");
        const auto again = decode_response(std::span<const std::uint8_t>(bytes).subspan(4));
        check(std::holds_alternative<ExecutorResponse>(again) && std::get<ExecutorResponse>(again) == *decoded,
              "response does not survive a round trip");
    } else {
        check(!std::get<ConnectionError>(response).text.empty(), "response error without text");
    }

    const auto request = decode_request(payload);
    if (const auto* cmd = std::get_if<std::vector<std::string>>(&request)) {
        const auto frame = encode_request_frame(*cmd);
        check(std::holds_alternative<std::vector<std::uint8_t>>(frame), "a decoded request does not encode");
        const auto& bytes = std::get<std::vector<std::uint8_t>>(frame);
        const auto again = decode_request(std::span<const std::uint8_t>(bytes).subspan(4));
        check(std::holds_alternative<std::vector<std::string>>(again) &&
                  std::get<std::vector<std::string>>(again) == *cmd,
              "request does not survive a round trip");
    }
}

struct outcome {
    std::vector<std::vector<std::uint8_t>> frames;
    std::string error;
    bool end_clean = false;
};

template <typename Pieces>
outcome feed(std::span<const std::uint8_t> stream, Pieces next_piece, bool decode) {
    frame_reader reader;
    outcome result;
    for (;;) {
        auto next = reader.next_frame();
        if (auto* payload = std::get_if<std::span<const std::uint8_t>>(&next)) {
            check(payload->size() <= max_frame_size, "payload over the frame limit");
            if (decode) decode_payload(*payload);
            result.frames.emplace_back(payload->begin(), payload->end());
            // As the connection does once it has decoded a response; the
            // comparison with the plain run shows that no byte is lost.
            if (decode) reader.release_spare_room();
            continue;
        }
        if (auto* error = std::get_if<ConnectionError>(&next)) {
            result.error = error->text;
            return result;
        }
        if (stream.empty()) break;
        const std::span<std::uint8_t> room = reader.prepare();
        check(!room.empty(), "prepare gave no room");
        const std::size_t length = std::min({stream.size(), room.size(), next_piece()});
        std::memcpy(room.data(), stream.data(), length);
        reader.commit(length);
        stream = stream.subspan(length);
    }
    const auto end = reader.at_end_of_stream();
    result.end_clean = std::holds_alternative<EndOfStream>(end);
    check(result.end_clean == (reader.buffered() == 0), "end-of-stream verdict disagrees with the buffer");
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> stream(data, size);
    std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(size);
    const outcome pieces = feed(
        stream,
        [&] {
            state = state * 1103515245u + 12345u;
            return std::size_t{1} + (state >> 16) % 17;
        },
        true);
    const outcome whole = feed(stream, [&] { return stream.size(); }, false);
    check(pieces.frames == whole.frames && pieces.error == whole.error && pieces.end_clean == whole.end_clean,
          "feeding in pieces differs from one piece");
    return 0;
}
