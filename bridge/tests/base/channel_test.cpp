/*
 * Tests the runtime channels, the first_of selector and the ticker on a single io_context.
 * Non-waiting cases call try_send and try_receive directly. Waiting cases go through run(), which
 * spawns the coroutine, runs the context for at most ten seconds and rethrows anything it threw.
 * Helper coroutines are spawned detached onto the same context and sleep first, so the main
 * coroutine is already waiting when their sends or closes happen.
 */
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/ticker.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <string>

using namespace velmora::runtime;
using namespace std::chrono_literals;

namespace {

class ChannelTest : public ::testing::Test {
protected:
    // Runs `coroutine` to completion on the test's io_context and rethrows
    // anything it threw.
    template <class Awaitable>
    void run(Awaitable coroutine) {
        std::exception_ptr failure;
        bool finished = false;
        // The completion handler stops io_, so run_for returns as soon as the coroutine ends
        // instead of after the full ten seconds; any detached helpers still pending are abandoned.
        asio::co_spawn(io_, std::move(coroutine), [&](std::exception_ptr e) {
            failure = e;
            finished = true;
            io_.stop();
        });
        // The ten-second cap turns a hung coroutine into a failed finished check instead of a
        // stalled suite.
        io_.run_for(10s);
        // stop leaves the context stopped; without restart a later run() in the same test would
        // return at once.
        io_.restart();
        ASSERT_TRUE(finished) << "coroutine did not finish";
        if (failure) std::rethrow_exception(failure);
    }

    asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer timer(io_, d);
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::io_context io_;
};

TEST_F(ChannelTest, NonWaitingSendAndReceiveKeepOrderAndReportLength) {
    // With no capacity argument, both sends here are accepted.
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_EQ(tx.try_send("a"), send_status::sent);
    EXPECT_EQ(tx.try_send("b"), send_status::sent);
    EXPECT_EQ(rx.size(), 2u);
    std::optional<std::string> out;
    EXPECT_EQ(rx.try_receive(out), receive_status::item);
    EXPECT_EQ(*out, "a");
    // Clearing out shows that the second read fills the optional afresh.
    out.reset();
    EXPECT_EQ(rx.try_receive(out), receive_status::item);
    EXPECT_EQ(*out, "b");
    EXPECT_EQ(rx.try_receive(out), receive_status::empty);
}

TEST_F(ChannelTest, BoundedChannelRefusesWhenFull) {
    auto [tx, rx] = make_channel<unit>(2);
    EXPECT_EQ(tx.try_send({}), send_status::sent);
    EXPECT_EQ(tx.try_send({}), send_status::sent);
    // A third send on a capacity-2 channel reports full at once rather than waiting for room.
    EXPECT_EQ(tx.try_send({}), send_status::full);
    EXPECT_EQ(rx.size(), 2u);
}

TEST_F(ChannelTest, UnitChannelHoldsHugeCountsWithoutItems) {
    auto [tx, rx] = make_channel<unit>();
    // ASSERT stops at the first refused send instead of reporting up to a million failures.
    for (int i = 0; i < 1'000'000; ++i) ASSERT_EQ(tx.try_send({}), send_status::sent);
    EXPECT_EQ(rx.size(), 1'000'000u);
}

TEST_F(ChannelTest, ClosingLetsReceiversDrainThenFail) {
    auto [tx, rx] = make_channel<int>();
    tx.try_send(1);
    tx.close();
    // After close a send is refused, yet item 1, queued before, still drains before receive
    // reports closed.
    EXPECT_EQ(tx.try_send(2), send_status::closed);
    std::optional<int> out;
    EXPECT_EQ(rx.try_receive(out), receive_status::item);
    EXPECT_EQ(rx.try_receive(out), receive_status::closed);
}

TEST_F(ChannelTest, LastSenderOrLastReceiverGoneClosesTheChannel) {
    auto [tx, rx] = make_channel<int>();
    {
        auto copy = tx;
        // Assigning a default sender drops one sender; the copy keeps the channel open until the
        // scope ends.
        tx = sender<int>();
        EXPECT_FALSE(rx.is_closed());
    }
    EXPECT_TRUE(rx.is_closed());

    auto [tx2, rx2] = make_channel<int>();
    // Dropping the only receiver makes every send report closed.
    rx2 = receiver<int>();
    EXPECT_EQ(tx2.try_send(1), send_status::closed);
}

TEST_F(ChannelTest, CloseWakesAWaitingReceiver) {
    auto [tx, rx] = make_channel<int>();
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
            // The sleep lets the main coroutine start waiting in receive before the close arrives.
            co_await sleep(20ms);
            tx.close();
        }, asio::detached);
        auto got = co_await rx.receive();
        // An empty optional is how a waiting receive reports closure.
        EXPECT_FALSE(got.has_value());
    }());
}

TEST_F(ChannelTest, WaitingSendResumesWhenRoomAppears) {
    auto [tx, rx] = make_channel<int>(1);
    // Filling the single slot forces send(2) to wait until the helper's try_receive frees it.
    tx.try_send(1);
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
            co_await sleep(20ms);
            std::optional<int> out;
            rx.try_receive(out);
        }, asio::detached);
        EXPECT_EQ(co_await tx.send(2), send_status::sent);
        // Size 1 shows that item 1 left and item 2 took its place.
        EXPECT_EQ(rx.size(), 1u);
    }());
}

TEST_F(ChannelTest, SelectLeavesTheLosingChannelsItemInPlace) {
    auto [tx_a, rx_a] = make_channel<int>();
    auto [tx_b, rx_b] = make_channel<int>();
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
            co_await sleep(10ms);
            // Both sends run in one helper step on the single thread, so both channels are ready
            // before the selector resumes.
            tx_a.try_send(1);
            tx_b.try_send(2);
        }, asio::detached);
        receive_event<int> a(rx_a), b(rx_b);
        const std::size_t chosen = co_await first_of(a, b);
        auto& loser = chosen == 0 ? rx_b : rx_a;
        // first_of must take only the winner's item; the other stays queued in its channel.
        EXPECT_EQ(loser.size(), 1u) << "the event not chosen must not be consumed";
        EXPECT_TRUE((chosen == 0 ? a : b).item().has_value());
    }());
}

TEST_F(ChannelTest, SelectStartsFromARandomEventSoNoneStarves) {
    auto [tx_a, rx_a] = make_channel<unit>();
    auto [tx_b, rx_b] = make_channel<unit>();
    int first_chosen[2] = {0, 0};
    run([&]() -> asio::awaitable<void> {
        // Both channels are ready in each of 400 rounds; a fixed starting order would pick the
        // same index every time and fail the over-100 checks.
        for (int i = 0; i < 400; ++i) {
            tx_a.try_send({});
            tx_b.try_send({});
            receive_event<unit> a(rx_a), b(rx_b);
            ++first_chosen[co_await first_of(a, b)];
            std::optional<unit> drop;
            // Draining both channels gives every round the same start; the winner's channel is
            // already empty, so only the loser's item is removed.
            rx_a.try_receive(drop);
            rx_b.try_receive(drop);
        }
    }());
    EXPECT_GT(first_chosen[0], 100);
    EXPECT_GT(first_chosen[1], 100);
}

TEST_F(ChannelTest, WakeUpPassesOnWhenTheWokenWaiterTakesAnotherEvent) {
    // Two waiters on one channel; the first also waits on a second channel.
    // One item arrives together with the first waiter's other event: whichever
    // the first waiter takes, the item must still reach someone.
    auto [tx, rx] = make_channel<int>();
    auto [tx_other, rx_other] = make_channel<int>();
    int delivered = 0;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
            receive_event<int> item(rx), other(rx_other);
            // The first waiter counts only when it took the item, not the other channel's event.
            if (co_await first_of(item, other) == 0) ++delivered;
        }, asio::detached);
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
            if (co_await rx.receive()) ++delivered;
        }, asio::detached);
        // The sleep parks both waiters before anything is sent.
        co_await sleep(10ms);
        // The other channel is fed first so the first waiter may wake for it and leave the item
        // untaken.
        tx_other.try_send(0);
        tx.try_send(1);
        co_await sleep(20ms);
    }());
    // Exactly one delivery means the item was neither lost nor handed to both waiters.
    EXPECT_EQ(delivered, 1);
}

TEST_F(ChannelTest, TickerFirstTickAtOnceAndMissedTicksCaughtUp) {
    ticker t(30ms);
    EXPECT_TRUE(t.try_take()) << "first tick is due at creation";
    EXPECT_FALSE(t.try_take());
    // With a 30ms period, sleeping 100ms lets the ticks at 30, 60 and 90ms fall due; try_take
    // yields each of them in turn.
    run([&]() -> asio::awaitable<void> { co_await sleep(100ms); }());
    int caught_up = 0;
    while (t.try_take()) ++caught_up;
    EXPECT_GE(caught_up, 3);
}

TEST_F(ChannelTest, SelectWakesForATickerDeadline) {
    auto [tx, rx] = make_channel<int>();
    run([&]() -> asio::awaitable<void> {
        ticker t(20ms);
        // Taking the immediate tick makes first_of wait about 20ms for the ticker's next deadline.
        EXPECT_TRUE(t.try_take());
        receive_event<int> item(rx);
        // Index 1 is the ticker; the channel stays empty and untouched.
        EXPECT_EQ(co_await first_of(item, t), 1u);
        EXPECT_EQ(rx.size(), 0u);
    }());
}

} // namespace
