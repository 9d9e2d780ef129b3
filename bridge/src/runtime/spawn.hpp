#pragma once
// Starting a detached coroutine. Nobody waits for it; an exception escaping
// it is a broken invariant, so it is rethrown out of io_context::run and ends
// the process with a diagnostic instead of vanishing.

#include <asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace velmora::runtime {

template <class Executor, class Awaitable>
void spawn_detached(const Executor& executor, Awaitable&& coroutine) {
    asio::co_spawn(executor, std::forward<Awaitable>(coroutine), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
}

} // namespace velmora::runtime
