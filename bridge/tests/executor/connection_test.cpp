/*
 * Drives an ExecutorConnection over a real loopback TCP connection whose other end the test reads
 * and writes synchronously. It checks the exact request bytes written, how responses arriving in
 * pieces or back to back are assembled, and what is reported on refused frames, closes, resets and
 * failed writes. Each ConnectionTest owns one pair built on the fixture's io_context, so the
 * connection only makes progress while the test pumps io_ through run, run_for or run_until.
 * Exchanges go either through send_request and receive_response, or through start_request followed
 * by runtime::first_of and result().
 */
#include "executor/connection.hpp"

#include "async_fixture.hpp"
#include "runtime/select.hpp"
#include "runtime/ticker.hpp"

#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <thread>

namespace velmora::executor {
// gtest prints values of these types through these overloads when an equality check fails; they
// sit in the types' own namespace so argument-dependent lookup finds them.
void PrintTo(const ConnectionError& error, std::ostream* out) { *out << "ConnectionError{" << error.text << "}"; }
void PrintTo(const ExecutorResponse& response, std::ostream* out) {
    *out << "ExecutorResponse{" << response.phase << ", " << response.reason.value_or("(none)") << "}";
}
void PrintTo(const EndOfStream&, std::ostream* out) { *out << "EndOfStream"; }
} // namespace velmora::executor

using namespace velmora;
using namespace velmora::executor;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

using bytes = std::vector<std::uint8_t>;

// Takes the bytes alternative; std::get throws bad_variant_access if the encoder refused the
// response, which fails the test.
bytes response_frame(std::int32_t phase, std::optional<std::string> reason) {
    return std::get<bytes>(encode_response_frame({phase, std::move(reason)}));
}

// Test coroutines keep every co_await out of assertion macros: g++ 12 may
// destroy a temporary of such a full expression twice.

// An ExecutorConnection on the accepted end of a loopback connection, and
// the executor's end as a plain socket the test drives synchronously.
struct loopback_pair {
    // Port 0 lets the OS pick a free port. The synchronous connect completes against the listen
    // backlog before accept is called, so no async step is needed; the listener closes when the
    // constructor returns, leaving only the two connected sockets.
    explicit loopback_pair(asio::io_context& io) : peer(io) {
        tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        peer.connect(listener.local_endpoint());
        connection.emplace(listener.accept());
    }

    // Blocks until every byte is handed to the kernel; a write larger than the socket buffers only
    // finishes while io_ runs the connection's reads, hence the writer threads below.
    void send(const bytes& data) { asio::write(peer, asio::buffer(data)); }

    // Blocks until exactly `count` bytes arrived, so a short write by the connection hangs here
    // rather than passing.
    bytes read(std::size_t count) {
        bytes data(count);
        asio::read(peer, asio::buffer(data));
        return data;
    }

    // Closes with a reset instead of a clean end.
    void reset() {
        // l_onoff 1 with l_linger 0 makes close discard unsent data and send an RST, so the
        // connection's read fails with ECONNRESET instead of seeing a clean end.
        const linger abort_on_close{1, 0};
        ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        peer.close();
    }

    tcp::socket peer;
    // Optional so a test can move the connection out and destroy the original.
    std::optional<ExecutorConnection> connection;
};

class ConnectionTest : public AsyncFixture {
protected:
    // Starts receive_response in the background; the result lands in `out`.
    void receive_into(std::optional<ReceiveResult>& out) {
        // The coroutine is detached and writes through a reference, so `out` must outlive every
        // later run of io_; callers poll it with run_until.
        asio::co_spawn(io_, [this, &out]() -> asio::awaitable<void> { out = co_await connection_->receive_response(); },
                       asio::detached);
    }

    // io_ lives in the base class and is built first; pair_ is declared before the two references,
    // so they bind to an already constructed member.
    loopback_pair pair_{io_};
    std::optional<ExecutorConnection>& connection_ = pair_.connection;
    tcp::socket& peer_ = pair_.peer;
};

// 34 bytes: the 4-byte prefix plus a 30-byte payload of an 8-byte count and, per argument, an
// 8-byte length and its text (8 + 8 + 4 + 8 + 2).
TEST_F(ConnectionTest, SendRequestWritesTheExactFrame) {
    run([&]() -> asio::awaitable<void> {
        const std::vector<std::string> cmd{"echo", "hi"};
        const auto sent = co_await connection_->send_request(cmd);
        EXPECT_EQ(sent, std::nullopt);
    }());
    EXPECT_EQ(pair_.read(34), std::get<bytes>(encode_request_frame({"echo", "hi"})));
}

// Each byte is its own write with a 2 ms pump in between, so the reader sees the frame split at
// every position, prefix included; the loop stops early once the response is complete.
TEST_F(ConnectionTest, ResponseArrivingOneBytePerSegmentIsAssembled) {
    std::optional<ReceiveResult> got;
    receive_into(got);
    for (std::uint8_t byte : response_frame(1, "oops")) {
        pair_.send({byte});
        run_for(2ms);
        if (got) break;
    }
    // The last byte may still be unread when the loop ends, so io_ is pumped until the result
    // lands.
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    EXPECT_EQ(std::get<ExecutorResponse>(*got), (ExecutorResponse{1, "oops"}));
}

TEST_F(ConnectionTest, AbandonedWaitLosesNoByteEvenAfterTheConnectionMoved) {
    const bytes frame = response_frame(7, "kept");
    // Signed for iterator arithmetic; the first half stops inside the payload, so every read
    // started below waits for the rest.
    const auto half = static_cast<long>(frame.size() / 2);
    run([&]() -> asio::awaitable<void> {
        // A select that gives up on the connection while half a frame has
        // arrived and its read is still in flight.
        pair_.send(bytes(frame.begin(), frame.begin() + half));
        runtime::ticker tick(50ms);
        tick.try_take();
        // The ticker at index 1 is expected to win while the connection's read still waits on the
        // missing half.
        const auto chosen = co_await runtime::first_of(*connection_, tick);
        EXPECT_EQ(chosen, 1u);
        co_await sleep(20ms);

        // The same through awaitable operators, which destroy the loser.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(io_, 30ms);
        // The second alternative of the result is std::monostate for the timer's void wait; the
        // losing receive_response is cancelled and destroyed while its read is pending.
        auto raced = co_await (connection_->receive_response() || timer.async_wait(asio::use_awaitable));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(raced)) << "the timer wins";
    }());
    // Moving out and destroying the original shows the bytes read by both abandoned waits travel
    // with the connection; without them the second half alone could not decode to {7, "kept"}.
    ExecutorConnection moved = std::move(*connection_);
    connection_.reset();
    pair_.send(bytes(frame.begin() + half, frame.end()));
    run([&]() -> asio::awaitable<void> {
        auto result = co_await moved.receive_response();
        EXPECT_EQ(std::get<ExecutorResponse>(result), (ExecutorResponse{7, "kept"}));
    }());
}

// Both frames go out in one write, so the first receive may read the second frame too; it has to
// stay buffered for the next exchange rather than be discarded.
TEST_F(ConnectionTest, SecondFrameOfOneSegmentIsTheNextExchangesResponse) {
    bytes both = response_frame(6, std::nullopt);
    const bytes second = response_frame(-3, "next");
    both.insert(both.end(), second.begin(), second.end());
    run([&]() -> asio::awaitable<void> {
        const std::vector<std::string> cmd{"a"};
        const auto sent = co_await connection_->send_request(cmd);
        EXPECT_EQ(sent, std::nullopt);
        pair_.send(both);
        const auto first = co_await connection_->receive_response();
        EXPECT_EQ(std::get<ExecutorResponse>(first), (ExecutorResponse{6, std::nullopt}));
        // Selected exchange: the buffered frame is the result at once.
        EXPECT_EQ(connection_->start_request(cmd), std::nullopt);
        // Completes at index 0 without new socket data, because the buffered frame is already
        // complete.
        const auto chosen = co_await runtime::first_of(*connection_);
        EXPECT_EQ(chosen, 0u);
        EXPECT_EQ(std::get<ExecutorResponse>(connection_->result()), (ExecutorResponse{-3, "next"}));
    }());
}

// One string of max_frame_size bytes makes a payload 16 bytes over the limit, counting its 8-byte
// count and 8-byte length.
TEST_F(ConnectionTest, RefusedRequestWritesNothingAndLeavesTheConnectionUsable) {
    const std::vector<std::string> too_big{std::string(max_frame_size, 'x')};
    EXPECT_EQ(connection_->start_request(too_big), ConnectionError{"frame size too big"});
    run([&]() -> asio::awaitable<void> {
        const auto refused = co_await connection_->send_request(too_big);
        EXPECT_EQ(refused, ConnectionError{"frame size too big"});
        // Gives any stray bytes time to reach the peer before available() is checked.
        co_await sleep(20ms);
    }());
    EXPECT_EQ(peer_.available(), 0u);
    run([&]() -> asio::awaitable<void> {
        const std::vector<std::string> cmd{};
        const auto sent = co_await connection_->send_request(cmd);
        EXPECT_EQ(sent, std::nullopt);
    }());
    // An empty command is a 12-byte frame: the prefix and an 8-byte zero count.
    EXPECT_EQ(pair_.read(12), std::get<bytes>(encode_request_frame({})));
}

// A reason of max_frame_size - 13 fills the payload exactly: 4 bytes of phase, 1 tag byte and an
// 8-byte length.
TEST_F(ConnectionTest, LargestResponseIsReceived) {
    std::optional<ReceiveResult> got;
    receive_into(got);
    const std::string reason(max_frame_size - 13, 'r');
    // The frame is far larger than the socket buffers, so its blocking write runs on another
    // thread while this one pumps io_ to read it; on one thread both would wait forever.
    std::thread writer([&] { pair_.send(response_frame(7, reason)); });
    const bool received = run_until([&] { return got.has_value(); });
    writer.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(std::get<ExecutorResponse>(*got).reason->size(), reason.size());
}

// Found by the soak test: an executor that once answered a huge reason sat
// in the pool holding the room of that frame until its next task.
TEST_F(ConnectionTest, IdleConnectionHoldsNoRoomOfAHugeResponse) {
    std::optional<ReceiveResult> got;
    receive_into(got);
    // 4 << 20 is 4 MiB, far above the reader's initial capacity, so the reader has to grow for
    // this frame.
    const std::string reason(4 << 20, 'r');
    std::thread writer([&] { pair_.send(response_frame(7, reason)); });
    const bool received = run_until([&] { return got.has_value(); });
    writer.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(std::get<ExecutorResponse>(*got).reason->size(), reason.size());
    // The room is back to the initial size right after the frame was handed out, without any
    // further read.
    EXPECT_EQ(connection_->read_capacity(), frame_reader::initial_capacity);

    // The next exchange still reads into the smaller room.
    got.reset();
    run([&]() -> asio::awaitable<void> {
        const std::vector<std::string> cmd{"next"};
        const auto sent = co_await connection_->send_request(cmd);
        EXPECT_EQ(sent, std::nullopt);
    }());
    receive_into(got);
    pair_.send(response_frame(6, "small"));
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    EXPECT_EQ(std::get<ExecutorResponse>(*got), (ExecutorResponse{6, "small"}));
}

// ends_stream marks cases after which no further byte can arrive; for them the peer's sending side
// is shut down too.
struct stream_end_case {
    const char* name;
    bytes sent;
    bool reset;
    ReceiveResult expected;
    bool ends_stream;
};

// Prefix 5 followed by one byte and then FIN leaves bytes buffered; 00 80 00 01 is one more than
// max_frame_size; a prefix of 3 gives too few bytes for a 4-byte phase and a tag; phase 6 with tag
// 2 fails decoding. The two decoding cases keep the socket open, so the error belongs to that
// frame alone.
TEST_F(ConnectionTest, EndsAndErrorsOfTheResponseStream) {
    const stream_end_case cases[] = {
        {"clean close between frames", {}, false, EndOfStream{}, true},
        {"close inside a frame", {0, 0, 0, 5, 6}, false, ConnectionError{"bytes remaining on stream"}, true},
        {"prefix over the limit", {0, 0x80, 0, 1}, false, ConnectionError{"frame size too big"}, true},
        {"short payload", {0, 0, 0, 3, 1, 2, 3}, false, ConnectionError{"unexpected end of payload"}, false},
        {"bad tag", {0, 0, 0, 5, 6, 0, 0, 0, 2}, false, ConnectionError{"invalid option tag: 2"}, false},
        {"reset", {}, true, ConnectionError{"Connection reset by peer (os error 104)"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair per case keeps one case's buffered bytes and errors from reaching the next;
        // all cases share the fixture's io_.
        loopback_pair fresh(io_);
        if (!c.sent.empty()) fresh.send(c.sent);
        if (c.reset) {
            fresh.reset();
        } else if (c.ends_stream) {
            // shutdown_send sends FIN while the socket stays open, so the connection sees a clean
            // end after any bytes already sent.
            fresh.peer.shutdown(tcp::socket::shutdown_send);
        }
        run([&]() -> asio::awaitable<void> {
            const auto first = co_await fresh.connection->receive_response();
            EXPECT_EQ(first, c.expected);
            if (c.ends_stream) {
                // Nothing more can come: a later exchange ends the same way.
                const auto again = co_await fresh.connection->receive_response();
                EXPECT_EQ(again, c.expected);
            }
        }());
    }
}

// The peer is reset before anything is written; which error text comes back depends on whether the
// RST was seen before or during the write, hence the two accepted texts.
TEST_F(ConnectionTest, FailedWriteIsTheExchangesResult) {
    pair_.reset();
    run([&]() -> asio::awaitable<void> {
        // Several megabytes cannot all be queued for a peer that is gone.
        const std::vector<std::string> cmd{std::string(max_frame_size - 16, 'x')};
        // start_request accepts the frame; the write failure shows up only as the result of the
        // selected exchange at index 0.
        EXPECT_EQ(connection_->start_request(cmd), std::nullopt);
        const auto chosen = co_await runtime::first_of(*connection_);
        EXPECT_EQ(chosen, 0u);
        const auto* error = std::get_if<ConnectionError>(&connection_->result());
        EXPECT_NE(error, nullptr);
        if (error) {
            EXPECT_TRUE(error->text == "Connection reset by peer (os error 104)" ||
                        error->text == "Broken pipe (os error 32)")
                << error->text;
        }
    }());
}

} // namespace
