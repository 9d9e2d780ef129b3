#pragma once
// Framing of the executor connection: a 4-byte big-endian payload length,
// then the payload. No I/O here: the reader is the connection's read buffer
// and decoder state, fed by whoever owns the socket.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velmora::executor {

// The largest payload, inclusive, in both directions.
inline constexpr std::size_t max_frame_size = 8'388'608;

inline constexpr const char* frame_too_big_text = "frame size too big";
inline constexpr const char* bytes_remaining_text = "bytes remaining on stream";

// An error of the connection, the framing or a message, by its display text.
struct ConnectionError {
    std::string text;
    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

// The peer closed the stream between frames.
struct EndOfStream {
    friend bool operator==(EndOfStream, EndOfStream) = default;
};

// Writes the length prefix of a frame whose payload is `size` bytes long
// (size <= max_frame_size) into `out[0..4)`.
void put_frame_prefix(std::uint8_t* out, std::size_t size);

class frame_reader {
public:
    static constexpr std::size_t initial_capacity = 8192;

    struct head {
        friend bool operator==(head, head) = default;
    };
    struct data {
        std::size_t size;
        friend bool operator==(data, data) = default;
    };
    using decoder_state = std::variant<head, data>;

    struct need_more {};
    using frame_result = std::variant<need_more, std::span<const std::uint8_t>, ConnectionError>;

    frame_reader() : buffer_(initial_capacity) {}

    // Room for the next read: never empty, and once a frame has been
    // announced, room for all of it. Invalidates spans returned before.
    std::span<std::uint8_t> prepare();
    // Marks `count` bytes of the prepared room as received.
    void commit(std::size_t count);

    // Once nothing is buffered, gives back the room a large frame needed, so
    // an executor that answered a huge reason keeps no megabytes while it
    // waits in the pool. Invalidates spans returned before.
    void release_spare_room();

    // The next complete payload, valid until the next prepare(); need_more
    // when the buffered bytes do not complete a frame yet; "frame size too
    // big" for a prefix over the limit, checked before any room is made.
    frame_result next_frame();

    // What the end of the stream means now: end of stream when nothing is
    // buffered, "bytes remaining on stream" otherwise.
    std::variant<EndOfStream, ConnectionError> at_end_of_stream() const;

    std::size_t buffered() const { return end_ - begin_; }
    std::size_t capacity() const { return buffer_.size(); }
    decoder_state state() const { return state_; }

private:
    void compact();
    void reserve_room(std::size_t count);

    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    decoder_state state_ = head{};
};

} // namespace velmora::executor
