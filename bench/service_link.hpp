#pragma once
// The benchmark service's end of one connection: a non-blocking socket
// driven by poll, with either the gRPC Heartbeat call (the bridge on the
// other end) or bare executor frames (a byte relay on the other end, for the
// floor). Timestamps are taken next to the system calls: right after the
// read that brought a message in, right before the write that sends one.

#include "bench_util.hpp"
#include "h2_service.hpp"
#include "heartbeat_wire.hpp"

#include "executor/frame.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace velmora::bench {

class service_link {
public:
    // `on_request` gets each HeartbeatRequest (decoded) with the time of the
    // read that completed it; `on_frame` gets each executor frame payload.
    using request_handler = std::function<void(const request_view& request, std::int64_t read_time)>;
    using frame_handler = std::function<void(std::span<const std::uint8_t> payload, std::int64_t read_time)>;

    static std::unique_ptr<service_link> grpc(int fd, request_handler on_request);
    static std::unique_ptr<service_link> frames(int fd, frame_handler on_frame);
    ~service_link();

    // Waits up to `timeout_ns` for input, handles it, and writes whatever is
    // pending. False once the connection has ended or failed.
    bool poll_once(std::int64_t timeout_ns);
    // The same over several links at once; false once any of them ended.
    static bool poll_all(std::span<service_link* const> links, std::int64_t timeout_ns);

    // Writes what is pending, as far as the socket takes it now; the rest
    // goes out from poll_once. Gives the time taken just before the first
    // write, or 0 when there was nothing to write.
    std::int64_t flush();

    // Outgoing bytes: gRPC-framed responses (call commit() after adding) or
    // raw executor frames.
    std::vector<std::uint8_t>& outbox();
    void commit();

    bool call_open() const { return !h2_ || h2_->call_open(); }
    std::uint64_t writes() const { return writes_; }
    std::uint64_t reads() const { return reads_; }

private:
    service_link(int fd) : fd_(fd) {}
    bool handle(short revents);
    bool on_readable();
    void handle_frames(std::int64_t read_time);

    int fd_;
    std::unique_ptr<h2_service> h2_;
    request_handler on_request_;
    frame_handler on_frame_;
    executor::frame_reader frames_;
    request_view request_;
    std::int64_t read_time_ = 0;
    std::vector<std::uint8_t> raw_out_;   // frames mode: bytes to write
    std::vector<std::uint8_t> pending_;   // bytes taken from the session, not yet written
    std::size_t pending_position_ = 0;
    std::vector<std::uint8_t> read_buffer_ = std::vector<std::uint8_t>(256 * 1024);
    bool failed_ = false;
    std::uint64_t writes_ = 0;
    std::uint64_t reads_ = 0;
};

} // namespace velmora::bench
