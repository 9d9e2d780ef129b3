#pragma once
// Waiting for the first of several events.
//
// An event is any object with
//   bool try_take()      take the event now if it is ready (never waits)
//   auto arm(waker&)     register to be woken when it may be ready; the
//                        returned registration unregisters when dropped
// `first_of` examines the events cyclically from a randomly chosen one on
// every wake-up, takes the first ready one and returns its index. Events not
// taken are left exactly as they were: nothing is consumed until it is chosen,
// and choosing and taking happen with no suspension in between.

#include "runtime/waker.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <tuple>
#include <utility>

namespace velmora::runtime {

// Uniform index in [0, n). The engine is per thread; all callers run on the
// scheduler thread.
inline std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

namespace detail {

template <class Tuple, std::size_t... I>
bool try_take_at(Tuple& events, std::size_t index, std::index_sequence<I...>) {
    bool taken = false;
    (void)((I == index ? (taken = std::get<I>(events).try_take(), true) : false) || ...);
    return taken;
}

template <class Tuple>
std::optional<std::size_t> take_first_ready(Tuple& events) {
    constexpr std::size_t n = std::tuple_size_v<Tuple>;
    const std::size_t start = random_index(n);
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t index = (start + step) % n;
        if (try_take_at(events, index, std::make_index_sequence<n>{})) return index;
    }
    return std::nullopt;
}

} // namespace detail

template <class... Events>
asio::awaitable<std::size_t> first_of(Events&... events) {
    auto refs = std::tie(events...);
    if (auto taken = detail::take_first_ready(refs)) co_return *taken;
    waker w(co_await asio::this_coro::executor);
    for (;;) {
        auto registrations = std::make_tuple(events.arm(w)...);
        co_await w.wait();
        // Taken while the registrations still stand, so a woken source that
        // was not chosen can pass its wake-up on to another waiter.
        if (auto taken = detail::take_first_ready(refs)) co_return *taken;
    }
}

} // namespace velmora::runtime
