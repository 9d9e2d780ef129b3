#pragma once
// The bridge's side of one executor connection: one request out, one
// response back, per task.
//
// The socket, the read buffer with its frame decoder and the write buffer
// live in shared state that the I/O completions hold too: the connection can
// move between the pool and the runners, and a runner can stop waiting for
// the response at any point, without losing a received byte. Received bytes
// are committed to the read buffer inside the read completion itself.

#include "executor/frame.hpp"
#include "executor/messages.hpp"
#include "runtime/wait_registration.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::executor {

using ReceiveResult = std::variant<ExecutorResponse, EndOfStream, ConnectionError>;

// "end of stream" for EndOfStream, the error text for an error, and the
// response in a one-line form for a response; for log lines and reasons.
std::string describe(const ReceiveResult& result);

class ExecutorConnection {
public:
    // Nothing is read or written until the first request.
    explicit ExecutorConnection(asio::ip::tcp::socket socket);
    ExecutorConnection(ExecutorConnection&&) noexcept = default;
    ExecutorConnection& operator=(ExecutorConnection&& other) noexcept;
    ExecutorConnection(const ExecutorConnection&) = delete;
    ExecutorConnection& operator=(const ExecutorConnection&) = delete;
    // Closes the socket.
    ~ExecutorConnection();

    // Encodes and frames the request and starts writing it in the
    // background. "frame size too big" writes nothing and starts nothing.
    // One exchange at a time: the previous result must have been taken.
    std::optional<ConnectionError> start_request(const std::vector<std::string>& cmd);

    // Select event "the exchange has a result": the write failed, or after
    // the write a response frame, the end of the stream or an error arrived.
    bool try_take();
    runtime::wait_registration arm(runtime::waker& w);
    // The result taken by the last successful try_take(). Move what you keep
    // out of it: it stays here until the next exchange.
    ReceiveResult& result();
    // Bytes of room held for reading (diagnostics and tests).
    std::size_t read_capacity() const;
    // Whether that result is the failure of the request's write rather than
    // anything received.
    bool write_failed() const;

    // Plain forms. send_request completes when the whole frame has been
    // handed to the socket, and gives the write error if it failed;
    // receive_response then waits for the result and may be abandoned.
    asio::awaitable<std::optional<ConnectionError>> send_request(const std::vector<std::string>& cmd);
    asio::awaitable<ReceiveResult> receive_response();

    struct state;

private:
    void close();

    std::shared_ptr<state> state_;
};

} // namespace velmora::executor
