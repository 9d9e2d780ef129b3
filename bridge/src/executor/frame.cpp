#include "executor/frame.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::executor {

namespace {

// A buffer this much larger than the initial one is released once it is
// empty, so an executor that once answered a huge reason does not keep
// megabytes while it sits idle in the pool.
constexpr std::size_t shrink_threshold = 16 * frame_reader::initial_capacity;

std::size_t read_prefix(const std::uint8_t* in) {
    return (std::size_t{in[0]} << 24) | (std::size_t{in[1]} << 16) | (std::size_t{in[2]} << 8) | std::size_t{in[3]};
}

} // namespace

void put_frame_prefix(std::uint8_t* out, std::size_t size) {
    out[0] = static_cast<std::uint8_t>(size >> 24);
    out[1] = static_cast<std::uint8_t>(size >> 16);
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
}

void frame_reader::compact() {
    if (begin_ == 0) return;
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
}

void frame_reader::reserve_room(std::size_t count) {
    if (buffer_.size() - begin_ >= count) return;
    compact();
    if (buffer_.size() < count) buffer_.resize(count);
}

void frame_reader::release_spare_room() {
    if (buffered() != 0) return;
    begin_ = end_ = 0;
    if (buffer_.size() > shrink_threshold && std::holds_alternative<head>(state_)) {
        buffer_.resize(initial_capacity);
        buffer_.shrink_to_fit();
    }
}

std::span<std::uint8_t> frame_reader::prepare() {
    release_spare_room();
    if (end_ == buffer_.size()) compact();
    // Room is reserved when a frame is announced, so this only happens when
    // bytes of following frames fill the buffer behind a complete one.
    if (end_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, max_frame_size + 4));
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void frame_reader::commit(std::size_t count) { end_ += std::min(count, buffer_.size() - end_); }

frame_reader::frame_result frame_reader::next_frame() {
    if (std::holds_alternative<head>(state_)) {
        if (buffered() < 4) return need_more{};
        const std::size_t size = read_prefix(buffer_.data() + begin_);
        if (size > max_frame_size) return ConnectionError{frame_too_big_text};
        begin_ += 4;
        reserve_room(size);
        state_ = data{size};
    }
    const std::size_t size = std::get<data>(state_).size;
    if (buffered() < size) return need_more{};
    std::span<const std::uint8_t> payload(buffer_.data() + begin_, size);
    begin_ += size;
    state_ = head{};
    return payload;
}

std::variant<EndOfStream, ConnectionError> frame_reader::at_end_of_stream() const {
    if (buffered() == 0) return EndOfStream{};
    return ConnectionError{bytes_remaining_text};
}

} // namespace velmora::executor
