#pragma once
// A fixture for tests that run coroutines on one io_context: run one to
// completion and rethrow what it threw, or run the context until a
// condition holds.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>

class AsyncFixture : public ::testing::Test {
protected:
    template <class Awaitable>
    void run(Awaitable coroutine, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::exception_ptr failure;
        bool finished = false;
        asio::co_spawn(io_, std::move(coroutine), [&](std::exception_ptr e) {
            failure = e;
            finished = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            io_.run_for(std::chrono::milliseconds(10));
            io_.restart();
        }
        ASSERT_TRUE(finished) << "coroutine did not finish";
        if (failure) std::rethrow_exception(failure);
    }

    // Runs the io_context until `done` holds; false when the limit passed.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io_.run_for(std::chrono::milliseconds(5));
            io_.restart();
        }
        return true;
    }

    void run_for(std::chrono::milliseconds duration) {
        io_.run_for(duration);
        io_.restart();
    }

    asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
        asio::steady_timer timer(io_, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::io_context io_;
};
