// grpcprobe URL: drives one Heartbeat call of the bridge's client from
// standard input and reports what happens on standard output, one line per
// event, so end-to-end tests can play the worker's side against fake services.
//
// Commands (one per line):
//   send WORKER_ID [QUEUE_ID]   queue a request (capacity 0/1/0/5)
//   send-big LENGTH             queue a request whose worker_id is LENGTH bytes
//   send-many COUNT PREFIX      queue COUNT requests, worker_id PREFIX0, PREFIX1, ...
//   drop                        drop the client while it streams
// After a drop, end of input ends the program; otherwise it ends with the call.
//
// Output lines:
//   connect error: <rendering>          (exit status 1)
//   connected
//   pull <n>                            the client asked the outgoing stream for request n
//   heartbeat ok | heartbeat status <code> <rendering>
//   response <rendering> | end of stream | status <code> <rendering>
//   dropped, then: outgoing stream released
//
// The program exits only when nothing is left running: a background
// coroutine of the client that outlives the client shows as a hang.

#include "pb/grpc_client.hpp"
#include "pb/messages.hpp"
#include "runtime/channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

using namespace velmora;
using namespace asio::experimental::awaitable_operators;

namespace {

void emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

pb::HeartbeatRequest make_request(std::string worker_id, std::string queue_id) {
    pb::HeartbeatRequest request;
    request.worker_id = std::move(worker_id);
    request.queue_id = std::move(queue_id);
    request.capacity = pb::Capacity{0, 1, 0, 5};
    return request;
}

struct channels {
    runtime::sender<pb::HeartbeatRequest> requests_tx;
    runtime::receiver<pb::HeartbeatRequest> requests_rx;
    runtime::sender<runtime::unit> drop_tx;
    runtime::receiver<runtime::unit> drop_rx;
    runtime::sender<runtime::unit> input_done_tx;  // closed when input ends
    runtime::receiver<runtime::unit> input_done_rx;
    runtime::sender<runtime::unit> released_tx;    // the client let go of the outgoing stream
    runtime::receiver<runtime::unit> released_rx;
};

// Captured by the outgoing stream; tells when the client has destroyed it.
class release_notice {
public:
    explicit release_notice(runtime::sender<runtime::unit> tx) : tx_(std::move(tx)) {}
    release_notice(const release_notice&) = delete;
    release_notice& operator=(const release_notice&) = delete;
    ~release_notice() { tx_.try_send({}); }

private:
    runtime::sender<runtime::unit> tx_;
};

asio::awaitable<pb::HeartbeatRequest> next_request(runtime::receiver<pb::HeartbeatRequest> rx,
                                                   std::shared_ptr<int> pulls) {
    emit("pull " + std::to_string(++*pulls));
    auto request = co_await rx.receive();
    if (!request) throw std::logic_error("the request channel never closes");
    co_return std::move(*request);
}

asio::awaitable<void> read_commands(asio::posix::stream_descriptor& input, channels& ch) {
    asio::streambuf buffer;
    for (;;) {
        auto [error, length] =
            co_await asio::async_read_until(input, buffer, '\n', asio::experimental::as_tuple(asio::use_awaitable));
        if (error) break;
        std::istream stream(&buffer);
        std::string line;
        std::getline(stream, line);
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "send") {
            std::string worker_id, queue_id = "q";
            words >> worker_id >> queue_id;
            ch.requests_tx.try_send(make_request(worker_id, queue_id));
        } else if (command == "send-big") {
            std::size_t size = 0;
            words >> size;
            ch.requests_tx.try_send(make_request(std::string(size, 'x'), "q"));
        } else if (command == "send-many") {
            int count = 0;
            std::string prefix;
            words >> count >> prefix;
            for (int i = 0; i < count; ++i) ch.requests_tx.try_send(make_request(prefix + std::to_string(i), "q"));
        } else if (command == "drop") {
            ch.drop_tx.try_send({});
        } else if (!command.empty()) {
            emit("unknown command " + command);
        }
    }
    ch.input_done_tx.close();
}

std::string status_line(const char* prefix, const pb::GrpcStatus& status) {
    return std::string(prefix) + std::to_string(status.code) + " " + status.render();
}

asio::awaitable<int> run(std::string url, channels& ch) {
    auto connected = co_await pb::BrenlockClient::connect(url);
    if (auto* error = std::get_if<pb::ConnectionError>(&connected)) {
        emit("connect error: " + error->render());
        co_return 1;
    }
    emit("connected");
    auto client = std::move(std::get<0>(connected));

    auto pulls = std::make_shared<int>(0);
    auto notice = std::make_shared<release_notice>(ch.released_tx);
    pb::RequestSource source = [rx = ch.requests_rx, pulls, notice]() { return next_request(rx, pulls); };
    notice.reset();
    if (auto refused = co_await client->heartbeat(std::move(source))) {
        emit(status_line("heartbeat status ", *refused));
        co_return 0;
    }
    emit("heartbeat ok");

    for (;;) {
        // The operator flattens next()'s variant: the last alternative is the drop.
        auto event = co_await (client->next() || ch.drop_rx.receive());
        if (event.index() == 3) {
            client.reset();
            emit("dropped");
            co_await ch.released_rx.receive();
            emit("outgoing stream released");
            // Stay up until input ends, so the peer sees the drop and not an exit.
            while (co_await ch.input_done_rx.receive()) {
            }
            co_return 0;
        }
        if (auto* response = std::get_if<pb::HeartbeatResponse>(&event)) {
            emit("response " + pb::render(*response));
        } else if (auto* status = std::get_if<pb::GrpcStatus>(&event)) {
            emit(status_line("status ", *status));
            co_return 0;
        } else {
            emit("end of stream");
            co_return 0;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: grpcprobe URL\n");
        return 2;
    }
    asio::io_context io;
    auto [requests_tx, requests_rx] = runtime::make_channel<pb::HeartbeatRequest>();
    auto [drop_tx, drop_rx] = runtime::make_channel<runtime::unit>();
    auto [input_done_tx, input_done_rx] = runtime::make_channel<runtime::unit>();
    auto [released_tx, released_rx] = runtime::make_channel<runtime::unit>();
    channels ch{requests_tx, requests_rx, drop_tx, drop_rx, input_done_tx, input_done_rx, released_tx, released_rx};
    asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
    int exit_status = 0;
    asio::co_spawn(io, read_commands(input, ch), asio::detached);
    asio::co_spawn(io, run(argv[1], ch), [&](std::exception_ptr failure, int status) {
        if (failure) std::rethrow_exception(failure);
        exit_status = status;
        // No stop(): run() returns only once the dropped client's background
        // work has ended, so a coroutine left behind shows as a hang.
        asio::error_code ignored;
        input.close(ignored);
    });
    io.run();
    return exit_status;
}
