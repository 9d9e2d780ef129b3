// libFuzzer target: a Heartbeat response body as it arrives from the
// service. The input is the raw HTTP/2 DATA payload: gRPC 5-byte frames fed
// through grpc_frame_reader, each complete message decoded as a
// HeartbeatResponse and rendered for the log, as the client does.
//
// Besides the sanitizers, it checks what the client relies on: a body cut
// anywhere gives the same messages and the same failure as the body in one
// piece; no message is longer than the limit; a failure is final; a decode
// failure always carries the full error prefix. Decoded values also go
// through the request encoder, and the raw bytes through the quoted form.

#include "pb/grpc_frame_reader.hpp"
#include "pb/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using velmora::pb::GrpcStatus;
using velmora::pb::grpc_frame_reader;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

struct outcome {
    std::vector<std::vector<std::uint8_t>> messages;
    std::optional<std::string> failure;  // rendered, so outcomes compare
    std::optional<std::string> at_end;
};

// Feeds `body` in pieces whose lengths come from `next_piece`.
template <typename Pieces>
outcome feed(std::span<const std::uint8_t> body, Pieces next_piece) {
    grpc_frame_reader reader;
    outcome result;
    while (!body.empty() && !result.failure) {
        const std::size_t length = std::min(body.size(), next_piece());
        std::span<const std::uint8_t> piece = body.first(length);
        body = body.subspan(length);
        while (!piece.empty() && !result.failure) {
            const std::size_t before = piece.size();
            auto event = reader.read(piece);
            check(piece.size() <= before, "read grew its input");
            if (auto* message = std::get_if<std::vector<std::uint8_t>>(&event)) {
                check(message->size() <= grpc_frame_reader::max_message_length, "message over the limit");
                result.messages.push_back(std::move(*message));
            } else if (auto* failure = std::get_if<GrpcStatus>(&event)) {
                result.failure = failure->render();
                // Final: the same status again, and no byte taken.
                std::span<const std::uint8_t> rest = piece;
                auto again = reader.read(rest);
                check(std::holds_alternative<GrpcStatus>(again) && std::get<GrpcStatus>(again).render() == *result.failure,
                      "a failure is not final");
                check(rest.size() == piece.size(), "bytes taken after a failure");
            } else {
                check(piece.empty(), "need_more with input left");
            }
        }
    }
    if (auto end = reader.finish()) result.at_end = end->render();
    return result;
}

bool same(const outcome& a, const outcome& b) {
    return a.messages == b.messages && a.failure == b.failure && a.at_end == b.at_end;
}

// What the bridge sends back about a task carries the response's strings
// and numbers; its encoder computes lengths ahead and checks them itself.
void encode_status_of(const velmora::pb::HeartbeatResponse& response) {
    velmora::pb::HeartbeatRequest request;
    request.worker_id = response.workflow_id;
    request.queue_id = response.namespace_;
    request.capacity = velmora::pb::Capacity{response.operation, response.operation ^ 0x5555, 0, ~response.operation};
    for (const auto& arg : response.cmd) {
        request.task_statuses.push_back({response.task_id, response.namespace_, response.workflow_id,
                                         response.operation, arg});
    }
    const auto bytes = velmora::pb::encode(request);
    check(bytes.size() == velmora::pb::encoded_length(request), "encoded length disagrees");
    check(!velmora::pb::render(request).empty(), "empty rendering");
}

void decode_and_render(std::span<const std::uint8_t> message) {
    const auto decoded = velmora::pb::decode_heartbeat_response(message);
    if (decoded.message) {
        const std::string line = velmora::pb::render(*decoded.message);
        check(!line.empty(), "empty rendering");
        (void)decoded.message->known_operation();
        encode_status_of(*decoded.message);
    } else {
        check(std::string_view(decoded.error).starts_with("failed to decode Protobuf message: "),
              "decode error without its prefix");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);

    // The body itself as one message: the decoder sees every byte pattern,
    // not only what survives the framing.
    decode_and_render(body);

    // The quoted form also renders texts that never passed the decoder's
    // UTF-8 check (error texts), so it must take any bytes.
    const std::string quoted =
        velmora::pb::quoted(std::string_view(reinterpret_cast<const char*>(data), size));
    check(quoted.size() >= size + 2 && quoted.front() == '"' && quoted.back() == '"', "quoted form malformed");

    const outcome whole = feed(body, [&] { return body.size(); });
    for (const auto& message : whole.messages) decode_and_render(message);

    const outcome bytewise = feed(body, [] { return std::size_t{1}; });
    check(same(whole, bytewise), "byte-by-byte feeding differs from one piece");

    // Piece lengths drawn from the input itself, so cuts land everywhere.
    std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(size);
    const outcome pieces = feed(body, [&] {
        state = state * 1103515245u + 12345u;
        return std::size_t{1} + (state >> 16) % 9;
    });
    check(same(whole, pieces), "feeding in pieces differs from one piece");
    return 0;
}
