/*
 * Drives one nghttp2 server session entirely from memory buffers, and the static callbacks forward
 * each nghttp2 event to the h2_service given as user_data. Bytes passed to feed go through
 * nghttp2_session_mem_recv, which calls on_frame_recv to open the response on the first request
 * stream and on_data to split gRPC messages and hand each one to the handler. Responses flow the
 * other way: the caller appends framed messages to the outbox, calls commit to wake a paused body,
 * then calls drain, during which nghttp2 pulls outbox bytes through read_body and returns the
 * frames to write.
 */
#include "h2_service.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace velmora::bench {
namespace {

// user_data is the pointer passed to nghttp2_session_server_new, which is always this object.
h2_service& self_of(void* user_data) { return *static_cast<h2_service*>(user_data); }

int frame_recv_callback(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // A nonzero return makes nghttp2 fail the whole mem_recv call, so feed returns false.
    return self_of(user_data).on_frame_recv(*frame);
}

int data_chunk_callback(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                        std::size_t length, void* user_data) {
    self_of(user_data).on_data(stream_id, data, length);
    return 0;
}

int stream_close_callback(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    self_of(user_data).on_stream_close(stream_id);
    return 0;
}

// Installed as the body provider in on_frame_recv; nghttp2 calls it whenever it may send DATA on
// that stream.
ssize_t read_body_callback(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    return self_of(user_data).read_body(buffer, length, flags);
}

nghttp2_nv header(std::string_view name, std::string_view value) {
    // nghttp2_nv takes non-const pointers. Without a NO_COPY flag, nghttp2 copies the name and
    // value during submission, so views of literals are enough.
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

} // namespace

h2_service::h2_service(message_handler on_message) : on_message_(std::move(on_message)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frame_recv_callback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, data_chunk_callback);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, stream_close_callback);
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    // The session keeps its own copy of the callback set, so the set can be freed here.
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) throw std::bad_alloc();

    // A large window both ways, so a burst of requests is never held back by
    // the service's own flow control.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 4},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24},
    };
    // Sixteen MiB (1<<24) per stream. Submitting only queues the SETTINGS frame, which goes out on
    // the first drain. The connection window is not covered by this setting, so the next line
    // raises it for stream 0.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
}

h2_service::~h2_service() { nghttp2_session_del(session_); }

bool h2_service::feed(const std::uint8_t* data, std::size_t length) {
    return nghttp2_session_mem_recv(session_, data, length) >= 0;
}

void h2_service::commit() {
    // Resumes only a body that read_body paused for lack of data; while the body is still being
    // read, new outbox bytes are picked up without a resume.
    if (body_deferred_ && call_open()) {
        body_deferred_ = false;
        nghttp2_session_resume_data(session_, stream_id_);
    }
}

bool h2_service::drain(std::vector<std::uint8_t>& out) {
    for (;;) {
        const std::uint8_t* data = nullptr;
        // Each chunk points into nghttp2's memory and is valid only until the next call, so it is
        // copied out.
        const ssize_t length = nghttp2_session_mem_send(session_, &data);
        if (length < 0) return false;
        if (length == 0) return true;
        out.insert(out.end(), data, data + length);
    }
}

bool h2_service::over() const {
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

int h2_service::on_frame_recv(const nghttp2_frame& frame) {
    // Only the first request stream becomes the call; request HEADERS that arrive later get no
    // response.
    if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST && stream_id_ == 0) {
        stream_id_ = frame.hd.stream_id;
        const nghttp2_nv headers[] = {header(":status", "200"), header("content-type", "application/grpc")};
        nghttp2_data_provider body{};
        body.read_callback = read_body_callback;
        // The response is headers plus an open body. read_body never sets end of stream, so the
        // body lasts as long as the stream.
        if (nghttp2_submit_response(session_, stream_id_, headers, std::size(headers), &body) != 0) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }
    return 0;
}

void h2_service::on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
    if (stream_id != stream_id_) return;
    inbox_.insert(inbox_.end(), data, data + length);
    for (;;) {
        // The gRPC prefix is a flag byte, not read here, then a 4-byte big-endian length. For
        // example, 00 00 00 00 2A is a 42-byte message and needs 47 bytes available.
        const std::size_t available = inbox_.size() - inbox_position_;
        if (available < 5) break;
        const std::uint8_t* frame = inbox_.data() + inbox_position_;
        const std::size_t size = std::size_t{frame[1]} << 24 | std::size_t{frame[2]} << 16 |
                                 std::size_t{frame[3]} << 8 | std::size_t{frame[4]};
        if (available < 5 + size) break;
        // The position moves before the handler runs; the span points into inbox_, which does not
        // change during the call.
        inbox_position_ += 5 + size;
        on_message_({frame + 5, size});
    }
    // A partial message stays in place with its position; the buffer is reset only once every byte
    // has been consumed.
    if (inbox_position_ == inbox_.size()) {
        inbox_.clear();
        inbox_position_ = 0;
    }
}

void h2_service::on_stream_close(std::int32_t stream_id) {
    if (stream_id == stream_id_) stream_closed_ = true;
}

ssize_t h2_service::read_body(std::uint8_t* buffer, std::size_t length, std::uint32_t*) {
    const std::size_t available = outbox_.size() - outbox_position_;
    // With nothing queued, deferring pauses DATA on the stream until commit resumes it.
    if (available == 0) {
        outbox_.clear();
        outbox_position_ = 0;
        body_deferred_ = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, available);
    std::memcpy(buffer, outbox_.data() + outbox_position_, n);
    outbox_position_ += n;
    if (outbox_position_ == outbox_.size()) {
        outbox_.clear();
        outbox_position_ = 0;
    } else if (outbox_position_ > (1u << 20) && outbox_position_ * 2 > outbox_.size()) {
        outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(outbox_position_));
        outbox_position_ = 0;
    }
    return static_cast<ssize_t>(n);
}

} // namespace velmora::bench
