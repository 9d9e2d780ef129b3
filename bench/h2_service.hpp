#pragma once
// A minimal gRPC server for one HTTP/2 connection carrying the Heartbeat
// call, over nghttp2. It sees only buffers: the caller reads the socket and
// feeds the bytes in, and writes out what it is given. Each complete request
// message is handed to the caller; response messages are queued on the
// call's body as they are produced, never batched by this layer.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace velmora::bench {

class h2_service {
public:
    // A request message without its 5-byte prefix; valid during the call.
    using message_handler = std::function<void(std::span<const std::uint8_t> message)>;

    explicit h2_service(message_handler on_message);
    ~h2_service();
    h2_service(const h2_service&) = delete;
    h2_service& operator=(const h2_service&) = delete;

    // Bytes read from the socket; false when the session failed.
    bool feed(const std::uint8_t* data, std::size_t length);

    // Where response messages go (gRPC-framed); call commit() after adding.
    std::vector<std::uint8_t>& outbox() { return outbox_; }
    void commit();
    // Bytes of the outbox that nghttp2 has not taken yet.
    std::size_t unsent() const { return outbox_.size() - outbox_position_; }

    // Appends what the session has to send; false when the session failed.
    bool drain(std::vector<std::uint8_t>& out);

    // The Heartbeat call has been opened and is still open.
    bool call_open() const { return stream_id_ > 0 && !stream_closed_; }
    bool over() const;

    // nghttp2 callbacks.
    int on_frame_recv(const nghttp2_frame& frame);
    void on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
    void on_stream_close(std::int32_t stream_id);
    ssize_t read_body(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);

private:
    message_handler on_message_;
    nghttp2_session* session_ = nullptr;
    std::int32_t stream_id_ = 0;
    bool stream_closed_ = false;
    bool body_deferred_ = false;

    std::vector<std::uint8_t> inbox_;
    std::size_t inbox_position_ = 0;
    std::vector<std::uint8_t> outbox_;
    std::size_t outbox_position_ = 0;
};

} // namespace velmora::bench
