// velmora-executor: the reference executor. Connects once to the bridge's
// registration address, then for each request runs the command and answers
// with its outcome, until the connection closes.

#include "connect.hpp"
#include "run_task.hpp"

#include "executor/frame.hpp"
#include "executor/messages.hpp"
#include "runtime/os_error.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace velmora;
using executor::ConnectionError;
using executor::EndOfStream;
using executor::ExecutorResponse;

constexpr const char* usage = "Usage: velmora-executor --executor-registration-addr <ADDR> --id <ID>\n";

struct arguments {
    std::string address;
    std::string id;
};

// Accepts the two options once each, in either order, each followed by a value; a repeated option,
// an unknown word or a missing value gives nullopt.
std::optional<arguments> parse(int argc, char** argv) {
    arguments parsed;
    bool have_address = false, have_id = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Every accepted option takes a value, so a last argument with nothing after it fails
        // before it is even compared.
        if (i + 1 >= argc) return std::nullopt;
        if (option == "--executor-registration-addr" && !have_address) {
            parsed.address = argv[++i];
            have_address = true;
        } else if (option == "--id" && !have_id) {
            parsed.id = argv[++i];
            have_id = true;
        } else {
            return std::nullopt;
        }
    }
    if (!have_address || !have_id) return std::nullopt;
    return parsed;
}

using frame_outcome = std::variant<std::span<const std::uint8_t>, EndOfStream, ConnectionError>;

// Asks the reader for a complete frame first and calls recv only when none is ready, so bytes
// already buffered are used before blocking.
frame_outcome read_frame(int fd, executor::frame_reader& reader) {
    for (;;) {
        auto next = reader.next_frame();
        if (auto* payload = std::get_if<std::span<const std::uint8_t>>(&next)) return *payload;
        if (auto* error = std::get_if<ConnectionError>(&next)) return *error;
        const auto room = reader.prepare();
        const ssize_t count = ::recv(fd, room.data(), room.size(), 0);
        if (count > 0) {
            reader.commit(static_cast<std::size_t>(count));
        } else if (count == 0) {
            // A closed peer is a clean end only if the reader has nothing partial left; otherwise
            // the reader's error is returned.
            auto end = reader.at_end_of_stream();
            if (std::holds_alternative<EndOfStream>(end)) return EndOfStream{};
            return std::get<ConnectionError>(end);
        } else if (errno != EINTR) {
            return ConnectionError{runtime::os_error_text(errno)};
        }
    }
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Loops because send may write only part of the buffer; MSG_NOSIGNAL makes a closed peer
        // an error instead of SIGPIPE, and a zero-byte send counts as failure so the loop cannot
        // spin.
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// Falls back to the same phase without a reason when the full response cannot be framed.
std::vector<std::uint8_t> encode(const ExecutorResponse& response) {
    auto frame = executor::encode_response_frame(response);
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&frame)) return std::move(*bytes);
    // Only a reason near the frame limit gets here.
    return std::get<std::vector<std::uint8_t>>(executor::encode_response_frame({response.phase, std::nullopt}));
}

// Handles one request at a time: read, decode, run, answer, repeat; returns 0 when the bridge goes
// away and 1 on a connection error.
int serve(int fd, const std::string& id) {
    executor::frame_reader reader;
    for (;;) {
        const auto frame = read_frame(fd, reader);
        if (std::holds_alternative<EndOfStream>(frame)) return 0;
        if (const auto* error = std::get_if<ConnectionError>(&frame)) {
            std::fprintf(stderr, "velmora-executor %s: connection failed: %s\n", id.c_str(), error->text.c_str());
            return 1;
        }
        auto request = executor::decode_request(std::get<std::span<const std::uint8_t>>(frame));
        ExecutorResponse response;
        if (const auto* error = std::get_if<ConnectionError>(&request)) {
            // A malformed request still gets an answer, phase 7 with the decode error, so the
            // bridge hears back for every frame.
            response = {7, "invalid request: " + error->text};
        } else {
            auto outcome = executor_program::run_task(std::get<std::vector<std::string>>(request), fd);
            // No outcome means the bridge went away mid-task, so the loop ends with status 0
            // without sending anything.
            if (!outcome) return 0;
            response = std::move(*outcome);
        }
        // A failed send ends the loop with status 0, like a closed connection.
        if (!send_all(fd, encode(response))) return 0;
    }
}

} // namespace

// Exit statuses: 0 for help or a normal end of the connection, 2 for bad arguments, 1 when the
// parent changed, the connect failed or the connection broke.
int main(int argc, char** argv) {
    // Dies with the bridge, so a killed bridge leaves no executor behind; a
    // bridge gone before the request took effect is caught by the check.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 1;

    // The help flag is honoured only as the sole argument; mixed with other options it is a usage
    // error.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    const auto parsed = parse(argc, argv);
    if (!parsed) {
        std::fputs(usage, stderr);
        return 2;
    }
    auto connected = executor_program::connect_to(parsed->address);
    if (const auto* error = std::get_if<std::string>(&connected)) {
        std::fprintf(stderr, "velmora-executor %s: failed to connect to '%s': %s\n", parsed->id.c_str(),
                     parsed->address.c_str(), error->c_str());
        return 1;
    }
    const int fd = std::get<int>(connected);
    // The descriptor from connect_to is closed here however serve ends.
    const int status = serve(fd, parsed->id);
    ::close(fd);
    return status;
}
