#pragma once
// The HTTP/2 connection under BrenlockClient and the one call it carries.
//
// nghttp2 sees only buffers: one reader coroutine feeds it what the socket
// gives, one writer coroutine drains what it wants to send, and a pump
// coroutine pulls the outgoing stream into the request body. The three hold
// the connection by shared_ptr, so the client can drop it at any time: close()
// ends the call and the socket, and each coroutine then finds it closed and
// returns.

#include "pb/grpc_client.hpp"
#include "pb/grpc_frame_reader.hpp"
#include "runtime/waker.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::pb::detail {

class grpc_connection : public std::enable_shared_from_this<grpc_connection> {
public:
    grpc_connection(asio::ip::tcp::socket socket, std::string authority);
    ~grpc_connection();
    grpc_connection(const grpc_connection&) = delete;
    grpc_connection& operator=(const grpc_connection&) = delete;

    // Sends the client preface and SETTINGS, then starts the reader and the
    // writer.
    asio::awaitable<std::optional<ConnectionError>> open();

    // BrenlockClient::heartbeat and BrenlockClient::next.
    asio::awaitable<std::optional<GrpcStatus>> start_call(RequestSource outgoing);
    asio::awaitable<NextResult> next();

    // Ends the call and the connection; idempotent.
    void close();

    // nghttp2 callbacks, reached through the trampolines in the .cpp.
    void on_begin_headers(const nghttp2_frame& frame);
    int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value);
    void on_frame_recv(const nghttp2_frame& frame);
    void on_data_chunk_recv(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
    void on_stream_close(std::int32_t stream_id, std::uint32_t error_code);
    void on_frame_send(const nghttp2_frame& frame);
    void on_library_error(std::string_view message);
    ssize_t read_body(std::uint8_t* buffer, std::size_t length);

private:
    using header_list = std::vector<std::pair<std::string, std::string>>;

    asio::awaitable<void> read_loop(std::shared_ptr<grpc_connection> self);
    asio::awaitable<void> write_loop(std::shared_ptr<grpc_connection> self);
    asio::awaitable<void> pump(std::shared_ptr<grpc_connection> self, RequestSource outgoing);

    void handle_header_block(bool end_stream);
    void remote_end();
    NextResult end_result() const;
    GrpcStatus stream_failure(std::uint32_t error_code) const;

    std::optional<NextResult> take_message();
    void release_received(std::size_t length);
    NextResult finish_call(NextResult result);
    void stop_sending();

    bool session_over() const;
    ConnectionError session_end_cause() const;
    void lose_connection(ConnectionError cause, bool protocol_error);
    void after_session_activity();
    void flush_now();
    void wake_all();

    asio::any_io_executor executor_;
    asio::ip::tcp::socket socket_;
    std::string authority_;
    nghttp2_session* session_ = nullptr;

    runtime::waker writer_waker_;
    runtime::waker caller_waker_;  // heartbeat() and next(); never both at once
    runtime::waker pump_waker_;
    asio::cancellation_signal pump_cancel_;

    // Connection.
    bool closed_ = false;          // close() was called
    bool deleting_session_ = false;
    bool writing_ = false;         // an async_write is in flight
    bool remote_settings_received_ = false;
    std::optional<ConnectionError> connection_failure_;
    std::optional<std::string> goaway_received_;
    std::optional<std::string> goaway_sent_;
    std::string last_library_error_;

    // The call.
    bool call_started_ = false;
    std::int32_t stream_id_ = -1;
    bool stream_closed_ = false;
    bool pump_running_ = false;
    bool sending_done_ = false;
    std::vector<std::uint8_t> body_;  // one framed request; empty when all of it went to nghttp2
    std::size_t body_position_ = 0;

    header_list block_;               // the header block being received
    std::size_t block_bytes_ = 0;
    bool block_too_large_ = false;
    bool response_started_ = false;
    bool trailers_only_ = false;
    int http_status_ = 0;
    bool grpc_body_ = false;
    std::string content_type_;
    Metadata metadata_;
    header_list final_block_;         // trailers, or the headers of a trailers-only response
    bool remote_ended_ = false;
    bool reset_received_ = false;
    std::optional<GrpcStatus> call_failure_;
    std::optional<NextResult> finished_;

    std::vector<std::uint8_t> inbox_;  // received body bytes not yet framed
    std::size_t inbox_position_ = 0;
    grpc_frame_reader frame_reader_;
};

} // namespace velmora::pb::detail
