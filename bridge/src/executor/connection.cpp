/*
 * Runs one executor socket through request/response exchanges with completion handlers that
 * capture the shared state, not the connection. start_request fills the write buffer and
 * continue_write drains it; once writing ends, advance_read decodes buffered frames or starts one
 * read, and complete stores the result in ready and wakes the waiters. try_take and
 * receive_response then move ready into taken. After close(), late completions find the socket
 * closed and return without publishing anything.
 */
#include "executor/connection.hpp"

#include "runtime/os_error.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace velmora::executor {

struct ExecutorConnection::state {
    explicit state(asio::ip::tcp::socket s) : socket(std::move(s)) {}

    asio::ip::tcp::socket socket;
    frame_reader reader;
    std::vector<std::uint8_t> write_buffer;
    // Bytes of write_buffer the socket has accepted so far; continue_write resumes from this
    // offset.
    std::size_t written = 0;
    // These flags keep advance_read from starting a read during a write or beside another read.
    bool writing = false;
    bool reading = false;
    std::optional<ConnectionError> write_error;
    // The result of the current exchange, not yet taken.
    std::optional<ReceiveResult> ready;
    // Set once the stream has ended or broken: every later exchange ends
    // with it, since nothing more can be read.
    std::optional<ReceiveResult> terminal;
    // EndOfStream until the first take, so result() always has a value.
    ReceiveResult taken = EndOfStream{};
    runtime::wait_list waiters;
};

namespace {

using state = ExecutorConnection::state;

// Waiters recheck ready after every wake, so one notify_all serves both send_request and
// receivers.
void complete(state& s, ReceiveResult result, bool ends_stream) {
    if (ends_stream) s.terminal = result;
    s.ready = std::move(result);
    s.waiters.notify_all();
}

ConnectionError io_error(const std::error_code& error) { return {runtime::os_error_text(error)}; }

// Decodes what the buffer holds, or reads more. At most one read is in
// flight; its completion commits the bytes before anything else can run, so
// whoever waits for the result may give up at any time.
void advance_read(const std::shared_ptr<state>& s) {
    // No read starts while the request is still being written; continue_write calls back here once
    // the whole frame is out.
    if (s->ready || s->reading || s->writing) return;
    if (s->terminal) return complete(*s, *s->terminal, false);
    // Frames already buffered are decoded before any new read, so several frames from one read
    // come out one exchange at a time.
    auto frame = s->reader.next_frame();
    if (auto* payload = std::get_if<std::span<const std::uint8_t>>(&frame)) {
        // Decoding copies out of the payload before release_spare_room, which may free the bytes
        // the span points into.
        auto decoded = decode_response(*payload);
        // The response owns its reason now; the connection goes idle next,
        // and must not sit in the pool on the room a huge frame needed.
        s->reader.release_spare_room();
        if (auto* response = std::get_if<ExecutorResponse>(&decoded)) return complete(*s, std::move(*response), false);
        return complete(*s, std::get<ConnectionError>(std::move(decoded)), false);
    }
    if (auto* error = std::get_if<ConnectionError>(&frame)) return complete(*s, *error, true);

    s->reading = true;
    const auto room = s->reader.prepare();
    s->socket.async_read_some(asio::buffer(room.data(), room.size()),
                              [s](const std::error_code& error, std::size_t count) {
                                  s->reading = false;
                                  // close() shuts the socket, so a completion arriving after the
                                  // connection was dropped leaves the state alone; the captured s
                                  // keeps the state alive until then.
                                  if (!s->socket.is_open()) return;
                                  // Bytes are committed before the error is inspected, so data
                                  // that arrived with the end of stream stays in the buffer.
                                  s->reader.commit(count);
                                  if (error == asio::error::eof) {
                                      // End of stream counts as clean only between frames;
                                      // leftover bytes, such as a partial frame, become a
                                      // bytes-remaining error.
                                      auto end = s->reader.at_end_of_stream();
                                      if (std::holds_alternative<EndOfStream>(end))
                                          return complete(*s, EndOfStream{}, true);
                                      return complete(*s, std::get<ConnectionError>(end), true);
                                  }
                                  if (error) return complete(*s, io_error(error), true);
                                  // Decodes what just arrived and, if the frame is still
                                  // incomplete, issues the next read.
                                  advance_read(s);
                              });
}

// Frees the buffer's memory, records the error so write_failed() and send_request can tell it from
// a received error, and ends the stream so later exchanges fail too.
void fail_write(state& s, ConnectionError error) {
    s.writing = false;
    std::vector<std::uint8_t>().swap(s.write_buffer);
    s.write_error = error;
    complete(s, std::move(error), true);
}

void continue_write(const std::shared_ptr<state>& s) {
    const auto rest = asio::buffer(s->write_buffer.data() + s->written, s->write_buffer.size() - s->written);
    s->socket.async_write_some(rest, [s](const std::error_code& error, std::size_t count) {
        if (!s->socket.is_open()) return;
        if (error) return fail_write(*s, io_error(error));
        // Without this, a zero-byte write with no error would be retried for ever.
        if (count == 0) return fail_write(*s, ConnectionError{"failed to write frame to transport"});
        s->written += count;
        if (s->written < s->write_buffer.size()) return continue_write(s);
        s->writing = false;
        s->written = 0;
        std::vector<std::uint8_t>().swap(s->write_buffer);
        // Wakes send_request, which waits on writing, and then starts reading the response.
        s->waiters.notify_all();
        advance_read(s);
    });
}

bool take(state& s) {
    if (!s.ready) return false;
    s.taken = std::move(*s.ready);
    s.ready.reset();
    return true;
}

// If a result is already ready, w is notified at once; otherwise advance_read gets the chance to
// produce one.
runtime::wait_registration arm_state(const std::shared_ptr<state>& s, runtime::waker& w) {
    runtime::wait_registration registration(s, s->waiters, w);
    if (s->ready)
        w.notify();
    else
        advance_read(s);
    return registration;
}

} // namespace

std::string describe(const ReceiveResult& result) {
    if (std::holds_alternative<EndOfStream>(result)) return "end of stream";
    if (const auto* error = std::get_if<ConnectionError>(&result)) return error->text;
    const auto& response = std::get<ExecutorResponse>(result);
    if (!response.reason) return fmt::format("phase {}", response.phase);
    return fmt::format("phase {} reason {}", response.phase, *response.reason);
}

ExecutorConnection::ExecutorConnection(asio::ip::tcp::socket socket)
    : state_(std::make_shared<state>(std::move(socket))) {
    // Each request is one write that must leave at once.
    std::error_code ignored;
    // The error is ignored: without the option the connection still works, only with default send
    // delays.
    state_->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

ExecutorConnection& ExecutorConnection::operator=(ExecutorConnection&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ExecutorConnection::~ExecutorConnection() { close(); }

void ExecutorConnection::close() {
    if (!state_) return;
    std::error_code ignored;
    state_->socket.close(ignored);
    state_.reset();
}

std::optional<ConnectionError> ExecutorConnection::start_request(const std::vector<std::string>& cmd) {
    // A published result that has not been taken counts as outstanding.
    if (state_->writing || state_->ready) throw std::logic_error("executor connection: request while one is outstanding");
    auto frame = encode_request_frame(cmd);
    if (auto* error = std::get_if<ConnectionError>(&frame)) return *error;
    state_->write_buffer = std::get<std::vector<std::uint8_t>>(std::move(frame));
    state_->written = 0;
    state_->write_error.reset();
    state_->writing = true;
    continue_write(state_);
    return std::nullopt;
}

bool ExecutorConnection::try_take() { return take(*state_); }

runtime::wait_registration ExecutorConnection::arm(runtime::waker& w) { return arm_state(state_, w); }

ReceiveResult& ExecutorConnection::result() { return state_->taken; }

std::size_t ExecutorConnection::read_capacity() const { return state_->reader.capacity(); }

bool ExecutorConnection::write_failed() const { return state_->write_error.has_value(); }

asio::awaitable<std::optional<ConnectionError>> ExecutorConnection::send_request(const std::vector<std::string>& cmd) {
    // Holds its own reference so the state outlives a move of this connection while the coroutine
    // is suspended.
    auto s = state_;
    if (auto refused = start_request(cmd)) co_return refused;
    runtime::waker w(co_await asio::this_coro::executor);
    while (s->writing) {
        runtime::wait_registration registration(s, s->waiters, w);
        co_await w.wait();
    }
    if (s->write_error) {
        // The failed write is this call's result, not the exchange's.
        s->ready.reset();
        // terminal still holds the error, so a later receive_response returns it again.
        co_return std::exchange(s->write_error, std::nullopt);
    }
    co_return std::nullopt;
}

asio::awaitable<ReceiveResult> ExecutorConnection::receive_response() {
    auto s = state_;
    runtime::waker w(co_await asio::this_coro::executor);
    for (;;) {
        if (take(*s)) co_return std::move(s->taken);
        auto registration = arm_state(s, w);
        co_await w.wait();
    }
}

} // namespace velmora::executor
