/*
 * Tests coordinator helpers one by one: worker id formatting, the capacity numbers reported, how
 * status updates set a heartbeat trigger, and how a registration address is split and bound. The
 * binding checks run bind_registration_listener to completion on one io_context via bind_now,
 * which restarts the context between calls.
 */
#include "bridge/registration_listener.hpp"
#include "bridge/request_stream.hpp"
#include "bridge/status_collector.hpp"
#include "bridge/worker_id.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <regex>

using namespace velmora::bridge;

namespace {

// format_worker_id prints 16 bytes as lowercase hex in 8-4-4-4-12 groups and forces the version
// nibble to 4 and the top two variant bits to 10: all ones give "bfff", all zeros give "8000".
TEST(WorkerId, HasVersionAndVariantBitsInLowerCaseForm) {
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    EXPECT_EQ(format_worker_id(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    std::array<std::uint8_t, 16> zeros{};
    EXPECT_EQ(format_worker_id(zeros), "00000000-0000-4000-8000-000000000000");

    // A generated id must match that layout, and two calls must differ.
    const std::string id = make_worker_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_NE(id, make_worker_id());
}

// Each field is truncated to 32 bits; the execution count is parallelism minus idle, so
// parallelism 1 with 3 idle gives -2, and 2^31 truncates to INT32_MIN.
TEST(Capacity, CountsBusyExecutorsAndCutsLimitsTo32Bits) {
    struct Case {
        std::size_t parallelism, idle, backlog_length, backlog_count;
        std::int32_t count, limit, b_count, b_limit;
    };
    const Case cases[] = {
        {1, 0, 5, 0, 1, 1, 0, 5},                          // nothing registered yet: all busy
        {4, 4, 5, 2, 0, 4, 2, 5},                          // all idle
        {0, 0, 0, 0, 0, 0, 0, 0},                          // no executors, no backlog
        {4294967297ull, 0, 0, 0, 1, 1, 0, 0},              // 2^32 + 1 wraps to 1
        {1, 3, 0, 0, -2, 1, 0, 0},                         // more idle than the limit wraps
        {2147483648ull, 0, 2147483648ull, 0, INT32_MIN, INT32_MIN, 0, INT32_MIN},
    };
    for (const Case& c : cases) {
        const auto capacity = compute_capacity(c.parallelism, c.idle, c.backlog_length, c.backlog_count);
        EXPECT_EQ(capacity.execution_count, c.count) << c.parallelism;
        EXPECT_EQ(capacity.execution_limit, c.limit) << c.parallelism;
        EXPECT_EQ(capacity.backlog_count, c.b_count) << c.parallelism;
        EXPECT_EQ(capacity.backlog_limit, c.b_limit) << c.parallelism;
    }
}

// Phase 3 only buffers the status while phase 7 also sets pending; TriggerEvent::try_take then
// consumes that flag exactly once.
TEST(StatusCollector, FinalPhaseWakesTheStreamWithTheStatusAlreadyBuffered) {
    asio::io_context io;
    velmora::runtime::waker w(io.get_executor());
    HeartbeatTrigger trigger;
    StatusBuffer buffer;
    trigger.waker = &w;

    collect_status({"t1", "ns", "wf", 3, ""}, trigger, buffer);
    EXPECT_FALSE(trigger.pending) << "phase 3 waits for the next tick";
    collect_status({"t1", "ns", "wf", 7, "boom"}, trigger, buffer);
    EXPECT_TRUE(trigger.pending);
    EXPECT_EQ(trigger.waker, &w) << "the waker stays stored";
    ASSERT_EQ(buffer.statuses.size(), 2u);
    EXPECT_EQ(buffer.statuses[1].reason, "boom");

    TriggerEvent event(trigger);
    EXPECT_TRUE(event.try_take());
    EXPECT_FALSE(trigger.pending);
    EXPECT_FALSE(event.try_take());
}

// Splitting needs a ':' and a decimal port from 0 to 65535; an empty, named or out-of-range port
// reports "invalid port value".
TEST(RegistrationAddress, SplitsHostAndPortWithExactErrors) {
    EXPECT_EQ(std::get<std::string>(split_host_port("localhost")), "invalid socket address");
    EXPECT_EQ(std::get<std::string>(split_host_port("localhost:http")), "invalid port value");
    EXPECT_EQ(std::get<std::string>(split_host_port("localhost:65536")), "invalid port value");
    EXPECT_EQ(std::get<std::string>(split_host_port("localhost:")), "invalid port value");
    const auto ok = std::get<HostPort>(split_host_port("localhost:15606"));
    EXPECT_EQ(ok.host, "localhost");
    EXPECT_EQ(ok.port, 15606);
}

// Runs the bind coroutine to completion; restart lets the same io_context serve the next call, and
// the handler rethrows any exception the coroutine raised.
std::variant<asio::ip::tcp::acceptor, std::string> bind_now(asio::io_context& io, std::string address) {
    std::optional<std::variant<asio::ip::tcp::acceptor, std::string>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { result.emplace(co_await bind_registration_listener(std::move(address))); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    io.restart();
    return std::move(*result);
}

// Port 0 lets the system choose a free port; rebinding that port must then fail with the OS error
// text, and an unresolvable host must report a lookup failure.
TEST(RegistrationAddress, BindsLiteralAndNamedAddressesAndReportsFailures) {
    asio::io_context io;
    auto first = bind_now(io, "127.0.0.1:0");
    ASSERT_EQ(first.index(), 0u) << std::get<1>(first);
    const auto port = std::get<0>(first).local_endpoint().port();

    auto taken = bind_now(io, "127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(taken.index(), 1u);
    EXPECT_EQ(std::get<1>(taken), "Address already in use (os error 98)");

    auto named = bind_now(io, "localhost:0");
    EXPECT_EQ(named.index(), 0u) << std::get<1>(named);

    auto unresolved = bind_now(io, "no-such-host.invalid:1");
    ASSERT_EQ(unresolved.index(), 1u);
    EXPECT_EQ(std::get<1>(unresolved).rfind("failed to lookup address information: ", 0), 0u)
        << std::get<1>(unresolved);

    EXPECT_EQ(std::get<1>(bind_now(io, "127.0.0.1")), "invalid socket address");
    EXPECT_EQ(std::get<1>(bind_now(io, "127.0.0.1:99999")), "invalid port value");
}

} // namespace
