/*
 * Runs one nghttp2 client session over a TCP socket, carrying a single gRPC call. nghttp2 does no
 * I/O of its own: read_loop feeds received bytes to nghttp2_session_mem_recv, whose callbacks
 * record the response and wake waiters, and write_loop drains nghttp2_session_mem_send onto the
 * socket. The pump coroutine pulls requests from the RequestSource and frames them into body_,
 * which nghttp2 reads through read_body. start_call and next wait on caller_waker_ until a
 * callback changes the call's state. The three wakers are how the coroutines, all spawned on the
 * socket's executor, wait for one another. finish_call, lose_connection and close end the call or
 * the connection; each one returns early once its flags are set.
 */
#include "pb/grpc_connection.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <stdexcept>

namespace velmora::pb::detail {

namespace {

// Received body bytes the service may send ahead of next(), per stream and
// per connection. Bounds what the client buffers besides one partial message.
constexpr std::int32_t receive_window = 1 << 20;
// Largest header block (or trailer block) kept, counted as HPACK does.
constexpr std::size_t max_header_block = 64 * 1024;
// One read of the socket; nghttp2 takes whatever arrived, however it is split.
constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t write_batch = 64 * 1024;
// A request body buffer bigger than this is not kept between messages.
constexpr std::size_t body_capacity_kept = 1 << 20;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// user_data is the `this` given to new_client_session, so every callback reaches the connection
// that owns the session.
grpc_connection& self_of(void* user_data) { return *static_cast<grpc_connection*>(user_data); }

std::string_view as_view(const std::uint8_t* data, std::size_t length) {
    return {reinterpret_cast<const char*>(data), length};
}

// The callbacks return 0 so nghttp2 carries on; only on_header can refuse, through its return
// value.
int begin_headers_callback(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    self_of(user_data).on_begin_headers(*frame);
    return 0;
}

int header_callback(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                    const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    return self_of(user_data).on_header(*frame, as_view(name, name_length), as_view(value, value_length));
}

int frame_recv_callback(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    self_of(user_data).on_frame_recv(*frame);
    return 0;
}

int data_chunk_recv_callback(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t length, void* user_data) {
    self_of(user_data).on_data_chunk_recv(stream_id, data, length);
    return 0;
}

int stream_close_callback(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    self_of(user_data).on_stream_close(stream_id, error_code);
    return 0;
}

int frame_send_callback(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    self_of(user_data).on_frame_send(*frame);
    return 0;
}

int error_callback(nghttp2_session*, int, const char* message, std::size_t length, void* user_data) {
    self_of(user_data).on_library_error({message, length});
    return 0;
}

// When read_body returns NGHTTP2_ERR_DEFERRED, the stream's DATA pauses until
// nghttp2_session_resume_data, which the pump calls after framing the next request. The
// end-of-data flag is never set, so the request side stays open until the stream is reset or
// closed.
ssize_t read_body_callback(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t*, nghttp2_data_source*, void* user_data) {
    return self_of(user_data).read_body(buffer, length);
}

nghttp2_session* new_client_session(void* user_data) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* options = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&options) != 0) {
        throw std::bad_alloc();
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, begin_headers_callback);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, header_callback);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frame_recv_callback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, data_chunk_recv_callback);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, stream_close_callback);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, frame_send_callback);
    nghttp2_session_callbacks_set_error_callback2(callbacks, error_callback);
    // Received data is acknowledged as next() takes it, so a reader that
    // falls behind holds the service back instead of growing a buffer.
    nghttp2_option_set_no_auto_window_update(options, 1);

    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_client_new2(&session, callbacks, user_data, options);
    // nghttp2 does not keep these objects once the session is created, so they are freed on both
    // paths.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(options);
    if (rv != 0) throw std::bad_alloc();
    return session;
}

// nghttp2_nv wants non-const pointers, but the bytes are only read. The nv points into the views,
// so the text must outlive the submit call: start_call passes literals and the member authority_.
nghttp2_nv header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// Gives the first field with that name, or null when none matches; later duplicates are never
// seen.
const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& block,
                               std::string_view name) {
    for (const auto& [key, value] : block) {
        if (key == name) return &value;
    }
    return nullptr;
}

// "application/grpc", optionally followed by "+proto", ";charset=..." etc.
bool is_grpc_content_type(std::string_view value) {
    // For example "application/grpc+proto" and "application/grpc;charset=utf-8" pass, while
    // "application/grpcx" fails on the 'x'.
    constexpr std::string_view base = "application/grpc";
    if (value.substr(0, base.size()) != base) return false;
    return value.size() == base.size() || value[base.size()] == '+' || value[base.size()] == ';';
}

// Fields kept out of metadata_: pseudo-headers, empty names, the status fields that end_result
// reads, and content-type.
bool is_reserved_header(std::string_view name) {
    return name.empty() || name.front() == ':' || name == "grpc-status" || name == "grpc-message" ||
           name == "grpc-status-details-bin" || name == "content-type";
}

// The error's name followed by its numeric code in parentheses, used in every HTTP/2 error message
// here.
std::string h2_error_name(std::uint32_t error_code) {
    return fmt::format("{} ({})", nghttp2_http2_strerror(error_code), error_code);
}

// GOAWAY debug data, when present, is appended in quoted form after the error code.
std::string goaway_description(const nghttp2_goaway& goaway) {
    std::string text = h2_error_name(goaway.error_code);
    if (goaway.opaque_data_len > 0) {
        text += ", ";
        text += quoted(as_view(goaway.opaque_data, goaway.opaque_data_len));
    }
    return text;
}

// Completion handler for the spawned coroutines: an exception that escapes one is rethrown out of
// the io_context's run.
void rethrow_failure(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
}

} // namespace

// The wakers share the socket's executor, so every coroutine and waiter is resumed in the same
// place.
grpc_connection::grpc_connection(asio::ip::tcp::socket socket, std::string authority)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      authority_(std::move(authority)),
      session_(new_client_session(this)),
      writer_waker_(executor_),
      caller_waker_(executor_),
      pump_waker_(executor_) {}

grpc_connection::~grpc_connection() {
    // Deleting the session reports every open stream as closed; nothing here
    // may react to that any more.
    deleting_session_ = true;
    // Runs only after every coroutine holding a shared_ptr to this object has ended.
    nghttp2_session_del(session_);
}

asio::awaitable<std::optional<ConnectionError>> grpc_connection::open() {
    // No server push, a 1 MiB stream window and a 64 KiB header list cap are announced in the
    // first SETTINGS frame.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(receive_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_header_block)},
    };
    int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // INITIAL_WINDOW_SIZE covers streams only; stream 0 here raises the connection-level window to
    // the same receive_window.
    if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, receive_window);
    if (rv != 0) co_return ConnectionError{"http2 error", {nghttp2_strerror(rv)}};

    std::vector<std::uint8_t> preface;
    // Gathers everything queued so far (the client preface and the frames submitted above) until
    // mem_send returns 0, then writes it in one go.
    for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t length = nghttp2_session_mem_send(session_, &data);
        if (length < 0) co_return ConnectionError{"http2 error", {nghttp2_strerror(static_cast<int>(length))}};
        if (length == 0) break;
        preface.insert(preface.end(), data, data + length);
    }
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(preface), use_tuple);
    if (error) co_return ConnectionError{"transport error", {"http2 handshake error", describe_error(error)}};

    // The loops start only after the handshake was written, so a handshake failure reaches connect
    // as an error instead of a lost connection. Each loop holds shared_from_this, which needs the
    // make_shared ownership that connect sets up.
    asio::co_spawn(executor_, read_loop(shared_from_this()), rethrow_failure);
    asio::co_spawn(executor_, write_loop(shared_from_this()), rethrow_failure);
    co_return std::nullopt;
}

// ---------------------------------------------------------------------------
// Background coroutines

asio::awaitable<void> grpc_connection::read_loop([[maybe_unused]] std::shared_ptr<grpc_connection> self) {
    std::vector<std::uint8_t> buffer(read_chunk);
    for (;;) {
        auto [error, length] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
        // After close or a lost connection, the read completes (usually with an error from the
        // closed socket) and is dropped, because the cause is already recorded.
        if (closed_ || connection_failure_) co_return;
        if (error) {
            lose_connection({"transport error", {describe_error(error)}}, false);
            co_return;
        }
        // The callbacks run inside this call and can finish the call or lose the connection, hence
        // the check after after_session_activity.
        const ssize_t rv = nghttp2_session_mem_recv(session_, buffer.data(), length);
        if (rv < 0) {
            std::string cause = nghttp2_strerror(static_cast<int>(rv));
            if (!last_library_error_.empty()) cause += ": " + last_library_error_;
            // true marks a protocol failure, which lose_connection turns into grpc internal rather
            // than unavailable.
            lose_connection({"http2 error", {std::move(cause)}}, true);
            co_return;
        }
        // Receiving can queue replies such as SETTINGS or PING acknowledgements, so the writer is
        // woken.
        after_session_activity();
        if (closed_ || connection_failure_) co_return;
    }
}

asio::awaitable<void> grpc_connection::write_loop([[maybe_unused]] std::shared_ptr<grpc_connection> self) {
    std::vector<std::uint8_t> batch;
    for (;;) {
        if (closed_ || connection_failure_) co_return;
        // The bytes nghttp2 hands out are valid only until its next call:
        // copy them.
        batch.clear();
        // The batch stops once it reaches write_batch, so it can exceed that by at most one chunk
        // from mem_send.
        while (batch.size() < write_batch) {
            const std::uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(session_, &data);
            if (length < 0) {
                lose_connection({"http2 error", {nghttp2_strerror(static_cast<int>(length))}}, true);
                co_return;
            }
            if (length == 0) break;
            batch.insert(batch.end(), data, data + length);
        }
        if (!batch.empty()) {
            // Tells close() that a write is in flight, so flush_now does not put its bytes in the
            // middle of it.
            writing_ = true;
            auto [error, written] = co_await asio::async_write(socket_, asio::buffer(batch), use_tuple);
            writing_ = false;
            if (closed_ || connection_failure_) co_return;
            if (error) {
                lose_connection({"transport error", {describe_error(error)}}, false);
                co_return;
            }
            // Goes back to mem_send before sleeping, in case more was queued during the write.
            continue;
        }
        // Nothing left to send and nghttp2 wants neither to read nor to write: the session is
        // over. goaway_sent_ marks a client-side GOAWAY and counts as a protocol error.
        if (session_over()) {
            lose_connection(session_end_cause(), goaway_sent_.has_value());
            co_return;
        }
        // Sleeps until something queues frames: a framed request, consumed data, a reset, or
        // received frames.
        co_await writer_waker_.wait();
    }
}

asio::awaitable<void> grpc_connection::pump([[maybe_unused]] std::shared_ptr<grpc_connection> self, RequestSource outgoing) {
    // Clears pump_running_ on every exit, throws included, so stop_sending stops emitting once the
    // pump's handler is gone.
    struct running_flag {
        bool& flag;
        ~running_flag() { flag = false; }
    } running{pump_running_};

    try {
        for (;;) {
            // At most one framed request waits here: the next one is pulled
            // only after nghttp2 took this one, which flow control paces.
            while (!sending_done_ && !body_.empty()) co_await pump_waker_.wait();
            if (sending_done_) co_return;
            // This may wait for a long time; sending_done_ is checked again after it, and a
            // request pulled after the call ended is dropped.
            HeartbeatRequest request = co_await outgoing();
            if (sending_done_) co_return;

            // gRPC length-prefixed framing: byte 0 is the compressed flag (0), and bytes 1 to 4
            // hold the length in big-endian order. A 300-byte message gives 00 00 01 2C.
            body_.assign(5, 0);
            encode(request, body_);
            const std::size_t length = body_.size() - 5;
            if (length > std::numeric_limits<std::uint32_t>::max()) {
                throw std::length_error("heartbeat request longer than a gRPC frame can carry");
            }
            body_[1] = static_cast<std::uint8_t>(length >> 24);
            body_[2] = static_cast<std::uint8_t>(length >> 16);
            body_[3] = static_cast<std::uint8_t>(length >> 8);
            body_[4] = static_cast<std::uint8_t>(length);
            body_position_ = 0;
            // Undoes the deferral that read_body returned when it ran dry; waking the writer lets
            // mem_send pull the new bytes.
            nghttp2_session_resume_data(session_, stream_id_);
            writer_waker_.notify();
        }
    } catch (...) {
        // The call ended while the outgoing stream was being pulled: its
        // awaits were cancelled, which is how it is released.
        if (!sending_done_) throw;
    }
}

ssize_t grpc_connection::read_body(std::uint8_t* buffer, std::size_t length) {
    // Nothing framed yet: the stream's DATA waits for the next request.
    if (body_position_ >= body_.size()) return NGHTTP2_ERR_DEFERRED;
    // nghttp2 asks for at most one frame's worth. A 70000-byte body asked for in 16384-byte pieces
    // takes five calls, the last one giving 4464.
    const std::size_t n = std::min(length, body_.size() - body_position_);
    std::memcpy(buffer, body_.data() + body_position_, n);
    body_position_ += n;
    if (body_position_ == body_.size()) {
        body_.clear();
        // Only a buffer that grew past 1 MiB is shrunk, so requests of usual size reuse their
        // buffer.
        if (body_.capacity() > body_capacity_kept) body_.shrink_to_fit();
        body_position_ = 0;
        pump_waker_.notify();
    }
    return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------------------
// The call, as the client sees it

asio::awaitable<std::optional<GrpcStatus>> grpc_connection::start_call(RequestSource outgoing) {
    // A second call throws instead of opening another stream.
    if (call_started_) throw std::logic_error("heartbeat called twice on one BrenlockClient");
    call_started_ = true;

    // Ready once the service's SETTINGS arrived and nothing has ended the
    // connection or forbidden new streams.
    for (;;) {
        // A lost connection takes precedence over a GOAWAY. check_request_allowed gives 0 once a
        // GOAWAY has gone either way, and "sent" appears when none was received.
        std::optional<ConnectionError> not_ready = connection_failure_;
        if (!not_ready && nghttp2_session_check_request_allowed(session_) == 0) {
            not_ready = ConnectionError{
                "transport error", {"the service is going away", "GOAWAY " + goaway_received_.value_or("sent")}};
        }
        if (not_ready) {
            // finish_call returns the result it was given, so std::get always finds the
            // GrpcStatus.
            co_return std::get<GrpcStatus>(finish_call(
                GrpcStatus{grpc_code::unknown, "Service was not ready: " + not_ready->render(), {}, {}}));
        }
        // The request is submitted only after the service's own SETTINGS arrived; open() sets
        // remote_settings_received_ nowhere, only on_frame_recv does.
        if (remote_settings_received_) break;
        co_await caller_waker_.wait();
    }

    const std::string_view path = heartbeat_path;
    const nghttp2_nv headers[] = {
        header(":method", "POST"),
        header(":scheme", "http"),
        header(":path", path),
        header(":authority", authority_),
        header("content-type", "application/grpc"),
        header("te", "trailers"),
        header("user-agent", client_user_agent),
    };
    nghttp2_data_provider body{};
    body.source.ptr = this;
    body.read_callback = read_body_callback;
    // nghttp2 gives the new stream's id, or a negative error code, which is reported as a refusal.
    stream_id_ = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, this);
    if (stream_id_ < 0) {
        const ConnectionError cause{"http2 error", {nghttp2_strerror(stream_id_)}};
        co_return std::get<GrpcStatus>(
            finish_call(GrpcStatus{grpc_code::unknown, "Service was not ready: " + cause.render(), {}, {}}));
    }
    // Set before the spawn, because the pump starts only on a later turn of the executor and its
    // running_flag clears this on whatever exit it takes.
    pump_running_ = true;
    // pump_cancel_'s slot lets stop_sending cancel the pump's awaits, including those inside
    // outgoing(). The handler's captured self keeps the connection alive until the pump finishes.
    asio::co_spawn(executor_, pump(shared_from_this(), std::move(outgoing)),
                   asio::bind_cancellation_slot(pump_cancel_.slot(),
                                                [self = shared_from_this()](std::exception_ptr failure) {
                                                    rethrow_failure(failure);
                                                }));
    writer_waker_.notify();

    for (;;) {
        if (finished_) {
            if (auto* status = std::get_if<GrpcStatus>(&*finished_)) co_return *status;
            co_return std::nullopt;
        }
        if (response_started_) {
            // A trailers-only response with an error status is a refusal.
            if (trailers_only_) {
                NextResult result = end_result();
                if (auto* status = std::get_if<GrpcStatus>(&result)) {
                    co_return std::get<GrpcStatus>(finish_call(std::move(*status)));
                }
            }
            co_return std::nullopt;
        }
        // Set when the stream closed or the connection was lost before any response header.
        if (call_failure_) co_return std::get<GrpcStatus>(finish_call(*call_failure_));
        co_await caller_waker_.wait();
    }
}

asio::awaitable<NextResult> grpc_connection::next() {
    if (!call_started_) throw std::logic_error("next called before heartbeat");
    for (;;) {
        // Checked first, so every call after the end gives the same result.
        if (finished_) co_return *finished_;
        // Buffered messages come before end or failure, so data received before trailers or a
        // reset is still delivered.
        if (auto message = take_message()) co_return std::move(*message);
        // Everything received has been framed: what ended the stream comes
        // after the messages that arrived before it.
        if (remote_ended_) {
            if (grpc_body_) {
                // A non-empty result of frame_reader_.finish() ends the call in place of the
                // trailers' outcome.
                if (auto truncated = frame_reader_.finish()) co_return finish_call(std::move(*truncated));
            }
            co_return finish_call(end_result());
        }
        if (call_failure_) co_return finish_call(*call_failure_);
        co_await caller_waker_.wait();
    }
}

std::optional<NextResult> grpc_connection::take_message() {
    while (inbox_position_ < inbox_.size()) {
        // frame_reader_ shrinks the span by what it consumed; each consumed byte goes back to flow
        // control at once, whether or not a message completed.
        std::span<const std::uint8_t> input(inbox_.data() + inbox_position_, inbox_.size() - inbox_position_);
        const std::size_t before = input.size();
        auto event = frame_reader_.read(input);
        const std::size_t used = before - input.size();
        inbox_position_ += used;
        release_received(used);
        if (auto* payload = std::get_if<std::vector<std::uint8_t>>(&event)) {
            DecodeResult decoded = decode_heartbeat_response(*payload);
            if (decoded.message) return NextResult(std::move(*decoded.message));
            // A payload that does not decode ends the whole call with an internal status.
            return finish_call(GrpcStatus{grpc_code::internal, std::move(decoded.error), {}, {}});
        }
        if (auto* failure = std::get_if<GrpcStatus>(&event)) return finish_call(std::move(*failure));
    }
    // Every received byte was used, so the buffer starts again from empty.
    inbox_.clear();
    inbox_position_ = 0;
    return std::nullopt;
}

void grpc_connection::release_received(std::size_t length) {
    if (length == 0 || connection_failure_ || closed_) return;
    // Tells nghttp2 the bytes were processed, so it can send WINDOW_UPDATE; the writer is woken to
    // send it. Skipped once the connection is over.
    nghttp2_session_consume(session_, stream_id_, length);
    writer_waker_.notify();
}

NextResult grpc_connection::finish_call(NextResult result) {
    // Recorded before anything else, so later calls to next() give this same result.
    finished_ = std::move(result);
    stop_sending();
    if (stream_id_ > 0 && !stream_closed_ && !connection_failure_ && !closed_) {
        // The service ended the call, or its response is unusable: either way
        // nothing more is sent or read on this stream.
        const std::uint32_t code = remote_ended_ ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, code);
    }
    // Unread bytes are dropped, but still given back to flow control so the connection window does
    // not shrink.
    release_received(inbox_.size() - inbox_position_);
    inbox_.clear();
    inbox_.shrink_to_fit();
    inbox_position_ = 0;
    writer_waker_.notify();
    return *finished_;
}

void grpc_connection::stop_sending() {
    // Returns early when already stopped. The wake lets the pump's wait loop see sending_done_ and
    // return.
    if (sending_done_) return;
    sending_done_ = true;
    pump_waker_.notify();
    // Releases a pull of the outgoing stream that is waiting (for its timer,
    // say); only while the pump runs, as the signal's handler belongs to it.
    if (pump_running_) pump_cancel_.emit(asio::cancellation_type::terminal);
}

// ---------------------------------------------------------------------------
// nghttp2 callbacks

void grpc_connection::on_begin_headers(const nghttp2_frame& frame) {
    // Only this call's stream is tracked; each header block starts a new count and list.
    if (deleting_session_ || frame.hd.stream_id != stream_id_) return;
    block_.clear();
    block_bytes_ = 0;
    block_too_large_ = false;
}

int grpc_connection::on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
    if (deleting_session_ || frame.hd.stream_id != stream_id_) return 0;
    // Each field counts its name, its value and 32 more bytes. "grpc-status: 0" counts 11 + 1 + 32
    // = 44.
    block_bytes_ += name.size() + value.size() + 32;
    if (block_bytes_ > max_header_block) {
        // stream_failure reads this flag to report the oversized block instead of a generic reset.
        block_too_large_ = true;
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    block_.emplace_back(name, value);
    return 0;
}

void grpc_connection::on_frame_recv(const nghttp2_frame& frame) {
    if (deleting_session_) return;
    switch (frame.hd.type) {
    case NGHTTP2_SETTINGS:
        // Only the service's own SETTINGS count, not its acknowledgement of ours.
        if ((frame.hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            remote_settings_received_ = true;
            caller_waker_.notify();
        }
        break;
    case NGHTTP2_GOAWAY:
        // Recorded for the messages of start_call and stream_failure; the stream itself ends
        // through on_stream_close.
        goaway_received_ = goaway_description(frame.goaway);
        caller_waker_.notify();
        break;
    case NGHTTP2_RST_STREAM:
        // Lets stream_failure tell a reset from the service apart from one made by nghttp2.
        if (frame.hd.stream_id == stream_id_) reset_received_ = true;
        break;
    case NGHTTP2_HEADERS:
        if (frame.hd.stream_id == stream_id_) {
            handle_header_block((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
        }
        break;
    case NGHTTP2_DATA:
        // By this callback every chunk of the frame is already in inbox_.
        if (frame.hd.stream_id == stream_id_ && (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) remote_end();
        break;
    default: break;
    }
}

void grpc_connection::handle_header_block(bool end_stream) {
    // The first block that is not informational holds the response headers; every later block is
    // trailers.
    if (!response_started_) {
        const std::string* status = find_header(block_, ":status");
        // atoi gives 0 for a missing or non-numeric status, which is neither 1xx nor 200 and so
        // counts as a failed response.
        const int http_status = status ? std::atoi(status->c_str()) : 0;
        // A 1xx block that ends the stream is taken as the response, since nothing can follow it.
        if (http_status >= 100 && http_status < 200 && !end_stream) {
            block_.clear();  // informational; the real response follows
            return;
        }
        response_started_ = true;
        http_status_ = http_status;
        const std::string* content_type = find_header(block_, "content-type");
        content_type_ = content_type ? *content_type : std::string();
        // Only a 200 carrying gRPC content is framed. A 503 with text/html is not: its body is
        // consumed and dropped, and end_result maps the 503.
        grpc_body_ = http_status_ == 200 && is_grpc_content_type(content_type_);
        trailers_only_ = end_stream;
    }
    for (const auto& [name, value] : block_) {
        // Metadata from the headers and from the trailers accumulates in the order received.
        if (!is_reserved_header(name)) metadata_.emplace_back(name, value);
    }
    // Only the block that ends the stream is searched for grpc-status, so a grpc-status in the
    // leading headers of a normal response is not read.
    if (end_stream) final_block_ = std::move(block_);
    block_.clear();
    if (end_stream) remote_end();
    caller_waker_.notify();
}

void grpc_connection::remote_end() {
    // Returns early when already ended. Once the service has ended its side, nothing more is sent
    // on the stream.
    if (remote_ended_) return;
    remote_ended_ = true;
    stop_sending();
    caller_waker_.notify();
}

NextResult grpc_connection::end_result() const {
    // A grpc-status in the final block takes precedence; only without one do the HTTP status and
    // then the content-type decide.
    if (const std::string* value = find_header(final_block_, "grpc-status")) {
        const auto code = parse_grpc_status(*value);
        if (!code) {
            return GrpcStatus{grpc_code::unknown, "invalid grpc-status header value " + quoted(*value), {},
                              metadata_};
        }
        // Trailers with grpc-status 0 end the stream cleanly, even when grpc-message is present.
        if (*code == grpc_code::ok) return EndOfStream{};
        GrpcStatus status{*code, {}, {}, metadata_};
        if (const std::string* message = find_header(final_block_, "grpc-message")) {
            status.message = percent_decode(*message);
        }
        if (const std::string* details = find_header(final_block_, "grpc-status-details-bin")) {
            // Details that do not decode become empty rather than spoiling the status.
            status.details = base64_decode(*details).value_or(std::vector<std::uint8_t>{});
        }
        return status;
    }
    // For example a 404 without grpc-status becomes whatever status_from_http_status gives,
    // carrying the metadata received.
    if (http_status_ != 200) {
        GrpcStatus status = status_from_http_status(http_status_);
        status.metadata = metadata_;
        return status;
    }
    if (!grpc_body_) {
        return GrpcStatus{grpc_code::unknown,
                          "invalid content-type " + quoted(content_type_) + ", expected application/grpc", {},
                          metadata_};
    }
    return EndOfStream{};
}

void grpc_connection::on_data_chunk_recv(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
    if (deleting_session_) return;
    // Bytes that no one will read are consumed at once, or flow control would stall the
    // connection.
    if (stream_id != stream_id_ || finished_ || !grpc_body_) {
        // Not gRPC framing (an HTTP error page, say) or nobody will read it.
        nghttp2_session_consume(session_, stream_id, length);
        return;
    }
    // Drops the consumed prefix once the read position reaches half the buffer. With 100 bytes
    // held and 60 read, those 60 are erased before new data is appended.
    if (inbox_position_ > 0 && inbox_position_ >= inbox_.size() / 2) {
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(inbox_position_));
        inbox_position_ = 0;
    }
    inbox_.insert(inbox_.end(), data, data + length);
    caller_waker_.notify();
}

void grpc_connection::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
    if (deleting_session_ || stream_id != stream_id_) return;
    stream_closed_ = true;
    stop_sending();
    // A close that follows the service's END_STREAM is the normal end; otherwise only the first
    // failure is kept.
    if (!remote_ended_ && !call_failure_) call_failure_ = stream_failure(error_code);
    caller_waker_.notify();
}

GrpcStatus grpc_connection::stream_failure(std::uint32_t error_code) const {
    // Order of causes: an oversized header block, then a reset by the service, then a refusal
    // caused by GOAWAY, and otherwise the HTTP/2 error with nghttp2's last message.
    const int code = code_from_h2_error(error_code);
    if (block_too_large_) {
        return {grpc_code::internal, fmt::format("response header block larger than {} bytes", max_header_block),
                {}, {}};
    }
    if (reset_received_) {
        return {code, "stream reset by the service: " + h2_error_name(error_code), {}, {}};
    }
    if (error_code == NGHTTP2_REFUSED_STREAM && goaway_received_) {
        return {code, "stream refused: the service is going away: " + *goaway_received_, {}, {}};
    }
    std::string message = "stream closed by the HTTP/2 layer: " + h2_error_name(error_code);
    if (!last_library_error_.empty()) message += ": " + last_library_error_;
    return {code, std::move(message), {}, {}};
}

void grpc_connection::on_frame_send(const nghttp2_frame& frame) {
    if (deleting_session_) return;
    // Covers GOAWAYs that nghttp2 sends by itself and the one close() submits; session_end_cause
    // reads it.
    if (frame.hd.type == NGHTTP2_GOAWAY) goaway_sent_ = goaway_description(frame.goaway);
}

void grpc_connection::on_library_error(std::string_view message) {
    // Keeps at most 512 characters of the latest message, which is appended to the later error
    // texts.
    last_library_error_.assign(message.substr(0, 512));
}

// ---------------------------------------------------------------------------
// Connection state

bool grpc_connection::session_over() const {
    // nghttp2 wants neither to read nor to write: the session can do nothing more.
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

ConnectionError grpc_connection::session_end_cause() const {
    // Order of causes: a GOAWAY sent by this side, then one received, then a plain end.
    if (goaway_sent_) {
        std::string cause = "connection ended by the client with GOAWAY " + *goaway_sent_;
        if (!last_library_error_.empty()) cause += " after " + quoted(last_library_error_);
        return {"http2 error", {std::move(cause)}};
    }
    if (goaway_received_) {
        return {"transport error", {"connection ended by the service with GOAWAY " + *goaway_received_}};
    }
    return {"http2 error", {"session ended"}};
}

void grpc_connection::after_session_activity() {
    if (session_over()) {
        lose_connection(session_end_cause(), goaway_sent_.has_value());
        return;
    }
    writer_waker_.notify();
}

void grpc_connection::lose_connection(ConnectionError cause, bool protocol_error) {
    // The first cause wins; a later one is ignored.
    if (connection_failure_ || closed_) return;
    // The loss becomes the call's failure only while the call is running without another outcome:
    // a protocol fault gives internal, a transport fault unavailable.
    if (call_started_ && !remote_ended_ && !call_failure_ && !finished_) {
        call_failure_ = GrpcStatus{protocol_error ? grpc_code::internal : grpc_code::unavailable,
                                   "connection lost: " + cause.render(), {}, {}};
    }
    connection_failure_ = std::move(cause);
    stop_sending();
    asio::error_code ignored;
    // Closing the socket makes pending reads and writes complete; the loops then see
    // connection_failure_ and return without reporting anything further.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_all();
}

void grpc_connection::wake_all() {
    writer_waker_.notify();
    caller_waker_.notify();
    pump_waker_.notify();
}

// Returns early when already closed. The stream is cancelled and a GOAWAY with the last processed
// stream id is queued, both only while the connection still works.
void grpc_connection::close() {
    if (closed_) return;
    stop_sending();
    if (!connection_failure_) {
        if (stream_id_ > 0 && !stream_closed_) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
        }
        // A plain GOAWAY rather than terminating the session: termination
        // would stop nghttp2 from sending the reset queued above.
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        // Tell the service now rather than leave it a half-written frame: a
        // write in flight keeps the socket, and the service sees only the close.
        if (!writing_) flush_now();
    }
    // Set before the socket closes, so the loops' completions see closed_ and return quietly.
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_all();
}

void grpc_connection::flush_now() {
    std::vector<std::uint8_t> pending;
    // Takes up to about write_batch bytes of queued frames; anything beyond that is dropped with
    // the socket.
    while (pending.size() < write_batch) {
        const std::uint8_t* data = nullptr;
        const ssize_t length = nghttp2_session_mem_send(session_, &data);
        if (length <= 0) break;
        pending.insert(pending.end(), data, data + length);
    }
    asio::error_code error;
    // Non-blocking, so a full send buffer ends the loop with would_block instead of stalling the
    // thread.
    socket_.non_blocking(true, error);
    std::size_t offset = 0;
    // Stops at the first error, including would_block; what was not written is abandoned.
    while (!error && offset < pending.size()) {
        offset += socket_.write_some(asio::buffer(pending.data() + offset, pending.size() - offset), error);
    }
}

} // namespace velmora::pb::detail
