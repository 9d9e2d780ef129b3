/*
 * Drives one non-blocking socket in one of two modes. In gRPC mode, bytes go into an h2_service,
 * and each complete message is decoded into the shared request_ and passed to the request handler.
 * In frames mode, bytes go into a frame_reader, and each payload goes to the frame handler. Each
 * recv is timestamped, and that time goes with every message the read completed. Outgoing bytes
 * move from the outbox into pending_ on flush and are sent as far as the socket takes them. The
 * rest waits for POLLOUT in poll_all. Once failed_ is set, it stays set.
 */
#include "service_link.hpp"

#include <variant>

namespace velmora::bench {

std::unique_ptr<service_link> service_link::grpc(int fd, request_handler on_request) {
    std::unique_ptr<service_link> link(new service_link(fd));
    set_nonblocking(fd);
    link->on_request_ = std::move(on_request);
    service_link* self = link.get();
    // request_ is overwritten by each message, so the handler sees a view that is valid only
    // during its call.
    link->h2_ = std::make_unique<h2_service>([self](std::span<const std::uint8_t> message) {
        if (!decode_request(message, self->request_)) fail("undecodable HeartbeatRequest from the bridge");
        self->on_request_(self->request_, self->read_time_);
    });
    // Sends the server's SETTINGS at once, before any poll.
    link->flush();  // the server's SETTINGS
    return link;
}

std::unique_ptr<service_link> service_link::frames(int fd, frame_handler on_frame) {
    std::unique_ptr<service_link> link(new service_link(fd));
    set_nonblocking(fd);
    link->on_frame_ = std::move(on_frame);
    return link;
}

service_link::~service_link() { ::close(fd_); }

// In gRPC mode the session's buffer is the outbox; otherwise raw_out_ is.
std::vector<std::uint8_t>& service_link::outbox() { return h2_ ? h2_->outbox() : raw_out_; }

void service_link::commit() {
    if (h2_) h2_->commit();
}

bool service_link::poll_once(std::int64_t timeout_ns) {
    service_link* self = this;
    return poll_all({&self, 1}, timeout_ns);
}

bool service_link::poll_all(std::span<service_link* const> links, std::int64_t timeout_ns) {
    pollfd fds[8];
    // Links are polled through a fixed array of 8 pollfds.
    if (links.size() > std::size(fds)) fail("too many links");
    for (std::size_t i = 0; i < links.size(); ++i) {
        // A link that has already failed makes the call return false before any polling.
        if (links[i]->failed_) return false;
        fds[i] = {links[i]->fd_, POLLIN, 0};
        // POLLOUT is asked for only while unsent bytes remain; otherwise poll would wake at once
        // on every call.
        if (links[i]->pending_position_ < links[i]->pending_.size()) fds[i].events |= POLLOUT;
    }
    // Splits nanoseconds for ppoll: 1,500,000,000 becomes 1 s plus 500,000,000 ns.
    const timespec timeout{static_cast<time_t>(timeout_ns / 1'000'000'000),
                           static_cast<long>(timeout_ns % 1'000'000'000)};
    const int ready = ::ppoll(fds, links.size(), &timeout, nullptr);
    if (ready < 0 && errno != EINTR) fail_errno("poll");
    bool alive = true;
    for (std::size_t i = 0; i < links.size(); ++i) {
        // Every link is handled even on a timeout or EINTR, with revents 0, so each one still
        // flushes, and one failure does not skip the others.
        if (!links[i]->handle(ready > 0 ? fds[i].revents : 0)) alive = false;
    }
    return alive;
}

bool service_link::handle(short revents) {
    // POLLHUP and POLLERR also go to on_readable, so recv reports the end or the error.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!on_readable()) failed_ = true;
    }
    if (!failed_) flush();
    return !failed_;
}

bool service_link::on_readable() {
    for (;;) {
        const ssize_t n = ::recv(fd_, read_buffer_.data(), read_buffer_.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN means the socket is drained; any other error fails the link.
            return errno == EAGAIN;
        }
        if (n == 0) return false;
        // One timestamp per recv, shared by every message that this read completed.
        read_time_ = now_ns();
        ++reads_;
        if (h2_) {
            if (!h2_->feed(read_buffer_.data(), static_cast<std::size_t>(n))) return false;
            h2_->commit();
            if (h2_->over()) return false;
        } else {
            std::size_t offset = 0;
            while (offset < static_cast<std::size_t>(n)) {
                // Copies in chunks as large as the reader's free room, and handles frames after
                // each chunk so that room is freed again.
                auto room = frames_.prepare();
                const std::size_t count = std::min(room.size(), static_cast<std::size_t>(n) - offset);
                std::memcpy(room.data(), read_buffer_.data() + offset, count);
                frames_.commit(count);
                offset += count;
                handle_frames(read_time_);
            }
        }
        // A short read means the socket is probably empty; a full buffer loops for more.
        if (static_cast<std::size_t>(n) < read_buffer_.size()) return true;
    }
}

void service_link::handle_frames(std::int64_t read_time) {
    for (;;) {
        auto next = frames_.next_frame();
        if (auto* payload = std::get_if<std::span<const std::uint8_t>>(&next)) {
            on_frame_(*payload, read_time);
            continue;
        }
        // Any result other than a payload or a ConnectionError returns, leaving partial bytes in
        // the reader.
        if (std::holds_alternative<executor::ConnectionError>(next)) fail("bad frame from the relay");
        return;
    }
}

std::int64_t service_link::flush() {
    if (h2_) {
        if (!h2_->drain(pending_)) {
            failed_ = true;
            return 0;
        }
    } else if (!raw_out_.empty()) {
        pending_.insert(pending_.end(), raw_out_.begin(), raw_out_.end());
        raw_out_.clear();
    }
    std::int64_t started = 0;
    while (pending_position_ < pending_.size()) {
        // The time is taken just before the first send, and only if there is something to send.
        if (started == 0) started = now_ns();
        const ssize_t n = ::send(fd_, pending_.data() + pending_position_, pending_.size() - pending_position_,
                                 MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // On EAGAIN the rest stays in pending_ for POLLOUT; any other error fails the link.
            if (errno != EAGAIN) failed_ = true;
            break;
        }
        ++writes_;
        pending_position_ += static_cast<std::size_t>(n);
    }
    // pending_ is reset only once fully sent, so the position stays valid across partial writes.
    if (pending_position_ == pending_.size()) {
        pending_.clear();
        pending_position_ = 0;
    }
    return started;
}

} // namespace velmora::bench
