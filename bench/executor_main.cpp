// bench_executor: an executor that answers every request at once, installed
// as velmora-executor for the bridge benchmarks.
//
//   velmora-executor --executor-registration-addr HOST:PORT --id N
//
// The request's command decides the answer:
//   ["bench-stamp", SEQ]  phase 6, reason "SEQ <read time> <write time>"
//                         (CLOCK_MONOTONIC ns: read right after the read that
//                         completed the request, write right before the send)
//   ["bench", PHASE]      that phase, no reason
//   anything else         phase 6, no reason

#include "bench_util.hpp"

#include "executor/frame.hpp"
#include "executor/messages.hpp"

#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <variant>

namespace {

using namespace velmora;
using namespace velmora::bench;

// A response frame: prefix, phase, and an optional reason.
std::size_t put_response(std::uint8_t* out, std::int32_t phase, std::string_view reason, bool with_reason) {
    const std::size_t payload = with_reason ? 13 + reason.size() : 5;
    executor::put_frame_prefix(out, payload);
    const auto bits = static_cast<std::uint32_t>(phase);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    out[8] = with_reason ? 1 : 0;
    if (with_reason) {
        for (int i = 0; i < 8; ++i) out[9 + i] = static_cast<std::uint8_t>(std::uint64_t{reason.size()} >> (8 * i));
        std::memcpy(out + 17, reason.data(), reason.size());
    }
    return 4 + payload;
}

} // namespace

int main(int argc, char** argv) {
    // Never outlive the bridge that started us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGPIPE, SIG_IGN);
    const arguments args(argc, argv);
    const std::string address = args.text("executor-registration-addr");
    if (address.empty()) fail("usage: velmora-executor --executor-registration-addr HOST:PORT --id N");
    const int fd = connect_to(address);

    executor::frame_reader reader;
    std::uint8_t out[256];
    char reason[128];
    for (;;) {
        auto next = reader.next_frame();
        if (auto* payload = std::get_if<std::span<const std::uint8_t>>(&next)) {
            const std::int64_t read_time = now_ns();
            auto decoded = executor::decode_request(*payload);
            auto* cmd = std::get_if<std::vector<std::string>>(&decoded);
            if (!cmd) fail("bad request frame");
            std::size_t length = 0;
            if (cmd->size() == 2 && (*cmd)[0] == "bench-stamp") {
                // The write time goes last, taken as late as it can be.
                const int prefix = std::snprintf(reason, sizeof reason, "%s %" PRId64 " ", (*cmd)[1].c_str(),
                                                 read_time);
                const int total = prefix + std::snprintf(reason + prefix, sizeof reason - static_cast<std::size_t>(prefix),
                                                         "%" PRId64, now_ns());
                length = put_response(out, 6, {reason, static_cast<std::size_t>(total)}, true);
            } else if (cmd->size() == 2 && (*cmd)[0] == "bench") {
                length = put_response(out, std::atoi((*cmd)[1].c_str()), {}, false);
            } else {
                length = put_response(out, 6, {}, false);
            }
            if (!write_all(fd, out, length)) return 0;
            continue;
        }
        if (std::holds_alternative<executor::ConnectionError>(next)) fail("bad frame from the bridge");
        auto room = reader.prepare();
        const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // the bridge closed the connection: done
        reader.commit(static_cast<std::size_t>(n));
    }
}
