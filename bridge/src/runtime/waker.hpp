#pragma once
// A wake-up handle for one waiting coroutine. Event sources hold a pointer to
// it while it waits and notify it when they may have become ready; the waiting
// coroutine sleeps on one timer that also carries the earliest deadline any of
// its sources asked for, so a select over channels, tickers, processes and
// sockets costs one timer and no polling.

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace velmora::runtime {

class waker {
public:
    using clock = std::chrono::steady_clock;

    explicit waker(const asio::any_io_executor& executor) : timer_(executor) {}
    waker(const waker&) = delete;
    waker& operator=(const waker&) = delete;

    // Wakes the waiting coroutine, or makes its next wait return at once.
    void notify() {
        notified_ = true;
        timer_.cancel();
    }

    // Asks to be woken no later than `deadline`.
    void add_deadline(clock::time_point deadline) {
        if (deadline < deadline_) deadline_ = deadline;
    }

    // Sleeps until notified or until the earliest deadline passed; spurious
    // wake-ups are allowed, callers re-examine their sources afterwards.
    asio::awaitable<void> wait() {
        if (!notified_) {
            timer_.expires_at(deadline_);
            co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        notified_ = false;
        deadline_ = clock::time_point::max();
    }

private:
    asio::steady_timer timer_;
    bool notified_ = false;
    clock::time_point deadline_ = clock::time_point::max();
};

} // namespace velmora::runtime
