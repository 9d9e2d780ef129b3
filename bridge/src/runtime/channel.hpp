#pragma once
// Multi-producer multi-consumer channel for coroutines on one io_context.
//
// Ends are copyable; the channel closes when the last sender or the last
// receiver is gone, or when either side calls close(). Sends on a closed
// channel fail at once; receivers drain what is queued, then fail. A channel
// of `unit` tokens stores a count instead of items, so a huge token count
// costs no memory.
//
// Waiting operations and the `first_of` select are built on readiness: a
// waiter is only woken, and takes an item itself with a non-waiting receive,
// so an abandoned wait never consumes an item.

#include "runtime/select.hpp"
#include "runtime/wait_list.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::runtime {

struct unit {
    friend bool operator==(unit, unit) = default;
};

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

enum class send_status { sent, full, closed };
enum class receive_status { item, empty, closed };

namespace detail {

template <class T>
class channel_queue {
public:
    std::size_t size() const { return items_.size(); }
    void push(T value) { items_.push_back(std::move(value)); }
    T pop() {
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

private:
    std::deque<T> items_;
};

template <>
class channel_queue<unit> {
public:
    std::size_t size() const { return count_; }
    void push(unit) { ++count_; }
    void push_many(std::size_t n) { count_ = n > unbounded - count_ ? unbounded : count_ + n; }
    unit pop() {
        --count_;
        return {};
    }

private:
    std::size_t count_ = 0;
};

template <class T>
struct channel_state {
    explicit channel_state(std::size_t cap) : capacity(cap) {}

    channel_queue<T> queue;
    std::size_t capacity;
    bool closed = false;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    wait_list readers;
    wait_list writers;

    bool readable() const { return queue.size() > 0 || closed; }
    bool writable() const { return queue.size() < capacity || closed; }

    void close() {
        if (closed) return;
        closed = true;
        readers.notify_all();
        writers.notify_all();
    }

    send_status try_send(T& value) {
        if (closed) return send_status::closed;
        if (queue.size() >= capacity) return send_status::full;
        queue.push(std::move(value));
        readers.notify_one();
        return send_status::sent;
    }

    // Adds `n` tokens to an unbounded token channel at once.
    send_status try_send_tokens(std::size_t n) requires std::is_same_v<T, unit> {
        if (closed) return send_status::closed;
        queue.push_many(n);
        for (std::size_t i = 0; i < n && readers.notify_one(); ++i) {
        }
        return send_status::sent;
    }

    receive_status try_receive(std::optional<T>& out) {
        if (queue.size() == 0) return closed ? receive_status::closed : receive_status::empty;
        out.emplace(queue.pop());
        writers.notify_one();
        return receive_status::item;
    }
};

// A registration on one side of a channel. A waiter that was woken for an
// item but did not take it passes the wake-up on, so no item is stranded
// while others wait.
template <class T>
class channel_registration {
public:
    channel_registration(std::shared_ptr<channel_state<T>> state, bool reading, waker& w)
        : state_(std::move(state)), reading_(reading), entry_(std::make_unique<wait_list::entry>()) {
        list().link(*entry_, w);
    }
    channel_registration(channel_registration&&) noexcept = default;
    channel_registration& operator=(channel_registration&&) = delete;

    ~channel_registration() {
        if (!entry_) return;
        list().unlink(*entry_);
        const bool still_ready = reading_ ? state_->readable() : state_->writable();
        if (entry_->woken && still_ready) list().notify_one();
    }

private:
    wait_list& list() { return reading_ ? state_->readers : state_->writers; }

    std::shared_ptr<channel_state<T>> state_;
    bool reading_;
    std::unique_ptr<wait_list::entry> entry_;
};

} // namespace detail

template <class T>
class receiver;

template <class T>
class sender {
public:
    sender() = default;
    explicit sender(std::shared_ptr<detail::channel_state<T>> state) : state_(std::move(state)) {
        ++state_->senders;
    }
    sender(const sender& other) : state_(other.state_) {
        if (state_) ++state_->senders;
    }
    sender(sender&& other) noexcept : state_(std::move(other.state_)) {}
    sender& operator=(sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~sender() { release(); }

    // Sends without waiting; on `full` or `closed` the value is dropped.
    send_status try_send(T value) { return state_->try_send(value); }

    // Sends `n` unit tokens to an unbounded channel in one step; the same as
    // `n` single sends, without the loop.
    send_status try_send_tokens(std::size_t n) requires std::is_same_v<T, unit> {
        return state_->try_send_tokens(n);
    }

    // Sends, waiting while a bounded channel is full.
    asio::awaitable<send_status> send(T value) {
        waker w(co_await asio::this_coro::executor);
        for (;;) {
            const send_status status = state_->try_send(value);
            if (status != send_status::full) co_return status;
            detail::channel_registration<T> registration(state_, false, w);
            co_await w.wait();
        }
    }

    void close() { state_->close(); }
    bool is_closed() const { return state_->closed; }
    std::size_t size() const { return state_->queue.size(); }
    explicit operator bool() const { return state_ != nullptr; }

    // Whether `rx` receives what this sender sends.
    bool feeds(const receiver<T>& rx) const { return state_ && state_ == rx.state_; }

private:
    void release() {
        if (state_ && --state_->senders == 0) state_->close();
        state_.reset();
    }

    std::shared_ptr<detail::channel_state<T>> state_;
};

template <class T>
class receiver {
public:
    receiver() = default;
    explicit receiver(std::shared_ptr<detail::channel_state<T>> state) : state_(std::move(state)) {
        ++state_->receivers;
    }
    receiver(const receiver& other) : state_(other.state_) {
        if (state_) ++state_->receivers;
    }
    receiver(receiver&& other) noexcept : state_(std::move(other.state_)) {}
    receiver& operator=(receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~receiver() { release(); }

    // Receives without waiting: an item, or `empty`, or `closed` once the
    // channel is closed and drained.
    receive_status try_receive(std::optional<T>& out) { return state_->try_receive(out); }

    // Receives, waiting while the channel is open and empty; nullopt once it
    // is closed and drained.
    asio::awaitable<std::optional<T>> receive() {
        waker w(co_await asio::this_coro::executor);
        std::optional<T> out;
        for (;;) {
            if (state_->try_receive(out) != receive_status::empty) co_return out;
            detail::channel_registration<T> registration(state_, true, w);
            co_await w.wait();
        }
    }

    // Whether a receive would complete now (an item is queued or the channel
    // is closed).
    bool readable() const { return state_->readable(); }

    // Registers `w` to be woken when the channel may have become readable.
    detail::channel_registration<T> arm(waker& w) const { return {state_, true, w}; }

    void close() { state_->close(); }
    bool is_closed() const { return state_->closed; }
    std::size_t size() const { return state_->queue.size(); }
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class sender<T>;

    void release() {
        if (state_ && --state_->receivers == 0) state_->close();
        state_.reset();
    }

    std::shared_ptr<detail::channel_state<T>> state_;
};

template <class T>
std::pair<sender<T>, receiver<T>> make_channel(std::size_t capacity = unbounded) {
    auto state = std::make_shared<detail::channel_state<T>>(capacity);
    return {sender<T>(state), receiver<T>(state)};
}

// Select event: an item from `rx`, or the channel found closed and drained.
template <class T>
class receive_event {
public:
    explicit receive_event(receiver<T>& rx) : rx_(rx) {}

    bool try_take() {
        status_ = rx_.try_receive(item_);
        return status_ != receive_status::empty;
    }
    auto arm(waker& w) { return rx_.arm(w); }

    // After the event was taken: the item, or nullopt when the channel closed.
    std::optional<T>& item() { return item_; }
    bool closed() const { return status_ == receive_status::closed; }

private:
    receiver<T>& rx_;
    std::optional<T> item_;
    receive_status status_ = receive_status::empty;
};

} // namespace velmora::runtime
