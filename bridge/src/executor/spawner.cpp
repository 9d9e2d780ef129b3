/*
 * Produces executors one start token at a time. For each token, start_one spawns a process with
 * executor_command and waits for the first of three events: a connection accepted on the
 * registration listener, the process exiting, or the registration deadline. A successful pair goes
 * to idle_tx. A failed attempt is retried after a pause that doubles up to max_retry_pause.
 * Accepts use accept4 directly on the non-blocking listener. A listener_watch shared by every
 * attempt keeps at most one async_wait outstanding, and that wait wakes every armed waiter.
 */
#include "executor/spawner.hpp"

#include "logging.hpp"
#include "runtime/os_error.hpp"
#include "runtime/select.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <spdlog/logger.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::executor {

namespace {

using clock = std::chrono::steady_clock;
using asio::ip::tcp;

spdlog::logger& bridge_log() { return logging::logger(logging::bridge_target); }

struct accepted {
    int fd;
};
struct not_ready {};
struct accept_failed {
    std::error_code error;
};
using accept_outcome = std::variant<accepted, not_ready, accept_failed>;

// The accepted socket is close-on-exec from its first instant, so no
// executor started later can inherit it.
accept_outcome try_accept(tcp::acceptor& listener) {
    for (;;) {
        // With SOCK_NONBLOCK the accepted socket is non-blocking from the start, like the
        // listener.
        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return accepted{fd};
        // EINTR is simply retried. ECONNABORTED loses only that one peer, and further connections
        // may still be queued.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_ready{};
        return accept_failed{std::error_code(errno, std::system_category())};
    }
}

// A connection already waiting belongs to no process we are about to start:
// it was left by one that died or was killed before it was paired, and
// pairing it would give every later executor its predecessor's connection.
void close_waiting_connections(tcp::acceptor& listener) {
    for (;;) {
        const auto outcome = try_accept(listener);
        const auto* connection = std::get_if<accepted>(&outcome);
        // Stops at the first not_ready or accept error alike, and neither is logged here.
        if (!connection) return;
        ::close(connection->fd);
    }
}

// Close-on-exec keeps spawned executors from inheriting the listener. Non-blocking mode makes
// accept4 return EAGAIN instead of waiting. Failures of both calls are ignored.
void prepare_listener(tcp::acceptor& listener) {
    const int fd = listener.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    std::error_code ignored;
    listener.native_non_blocking(true, ignored);
}

// One instance is shared by all attempts of a spawner. pending marks that an async_wait is in
// flight, and waiters holds the wakers that its completion notifies.
struct listener_watch {
    bool pending = false;
    runtime::wait_list waiters;
};

// Select event: a connection accepted, or an accept error.
class connection_event {
public:
    connection_event(tcp::acceptor& listener, std::shared_ptr<listener_watch> watch)
        : listener_(listener), watch_(std::move(watch)) {}

    // An accept error also counts as taken, so the caller sees it in outcome and can log it.
    bool try_take() {
        outcome_ = try_accept(listener_);
        return !std::holds_alternative<not_ready>(outcome_);
    }

    runtime::wait_registration arm(runtime::waker& w) {
        // The registration is made before any wait starts. pending prevents a second async_wait
        // while one started by an earlier event is still outstanding. The handler holds its own
        // reference to watch and wakes every waiter whatever error it completes with.
        runtime::wait_registration registration(watch_, watch_->waiters, w);
        if (!watch_->pending) {
            watch_->pending = true;
            listener_.async_wait(tcp::acceptor::wait_read, [watch = watch_](const std::error_code&) {
                watch->pending = false;
                watch->waiters.notify_all();
            });
        }
        return registration;
    }

    const accept_outcome& outcome() const { return outcome_; }

private:
    tcp::acceptor& listener_;
    std::shared_ptr<listener_watch> watch_;
    accept_outcome outcome_ = not_ready{};
};

// Ready once the steady clock reaches at_. Arming only gives the deadline to the waker, so the
// registration has nothing to undo.
class deadline_event {
public:
    explicit deadline_event(clock::time_point at) : at_(at) {}
    bool try_take() const { return clock::now() >= at_; }
    struct registration {};
    registration arm(runtime::waker& w) const {
        w.add_deadline(at_);
        return {};
    }

private:
    clock::time_point at_;
};

// as_tuple turns a wait error such as cancellation into a value, which is ignored, so the pause
// just ends early.
asio::awaitable<void> pause(clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Starts one executor and waits for its connection; nullopt when the attempt
// failed (logged) and must be retried.
asio::awaitable<std::optional<Executor>> start_one(tcp::acceptor& listener, const std::shared_ptr<listener_watch>& watch,
                                                   const std::string& address, std::int32_t executor_id,
                                                   const spawner_settings& settings) {
    const auto executor = co_await asio::this_coro::executor;
    close_waiting_connections(listener);
    auto spawned = runtime::Process::spawn(executor, executor_command(address, executor_id));
    if (const auto* error = std::get_if<std::error_code>(&spawned)) {
        bridge_log().error("failed to start executor '{}'", runtime::os_error_text(*error));
        co_return std::nullopt;
    }
    auto& process = std::get<runtime::Process>(spawned);

    connection_event connection(listener, watch);
    deadline_event deadline(clock::now() + settings.registration_timeout);
    for (;;) {
        // The index follows argument order: 0 is the connection, 1 is the process exit, 2 is the
        // deadline.
        const std::size_t chosen = co_await runtime::first_of(connection, process, deadline);
        if (chosen == 1) {
            bridge_log().error("executor exited before registering: '{}'", process.exit_result().describe());
            co_return std::nullopt;
        }
        if (chosen == 2) {
            // The process is killed and waited for before the attempt is given up.
            co_await process.kill_and_wait();
            bridge_log().error("executor did not register within {:g} s: killed",
                        std::chrono::duration<double>(settings.registration_timeout).count());
            co_return std::nullopt;
        }
        if (const auto* failed = std::get_if<accept_failed>(&connection.outcome())) {
            bridge_log().error("failed to accept executor connection '{}'", runtime::os_error_text(failed->error));
            // After the pause the same process is waited for again, and the deadline set before
            // the loop is not reset.
            co_await pause(settings.accept_error_pause);
            continue;
        }
        const int fd = std::get<accepted>(connection.outcome()).fd;
        std::error_code error;
        // The protocol (v4 or v6) comes from the listener's own endpoint. Only the error left by
        // assign is checked below.
        const auto protocol = listener.local_endpoint(error).protocol();
        tcp::socket socket(executor);
        socket.assign(protocol, fd, error);
        if (error) {
            ::close(fd);
            bridge_log().error("failed to accept executor connection '{}'", runtime::os_error_text(error));
            co_await pause(settings.accept_error_pause);
            continue;
        }
        co_return Executor{ExecutorConnection(std::move(socket)), std::move(process)};
    }
}

} // namespace

// For example, executor_command("host:port", 7) gives velmora-executor
// --executor-registration-addr host:port --id 7.
std::vector<std::string> executor_command(const std::string& executor_registration_addr, std::int32_t executor_id) {
    return {"velmora-executor", "--executor-registration-addr", executor_registration_addr, "--id",
            std::to_string(executor_id)};
}

asio::awaitable<void> executor_spawner(tcp::acceptor executor_listener, std::string executor_registration_addr,
                                       runtime::receiver<runtime::unit> start_rx, runtime::sender<Executor> idle_tx,
                                       spawner_settings settings) {
    // watch lives across every start_one call, so one outstanding listener wait serves all
    // attempts.
    prepare_listener(executor_listener);
    const auto watch = std::make_shared<listener_watch>();
    std::int32_t executor_id = 0;
    while (co_await start_rx.receive()) {
        // The pause restarts from first_retry_pause for each new token.
        auto retry_pause = settings.first_retry_pause;
        for (;;) {
            auto started = co_await start_one(executor_listener, watch, executor_registration_addr, executor_id, settings);
            if (started) {
                // A closed idle pool ends the spawner.
                if (idle_tx.try_send(std::move(*started)) == runtime::send_status::closed) co_return;
                // Two's-complement wrap after 2^31 executors rather than
                // undefined behaviour; numbers are only names in log lines.
                executor_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(executor_id) + 1u);
                break;
            }
            co_await pause(retry_pause);
            // With the defaults the pauses are 1, 2, 4, 8, 16 and 32 s, then 60 s from then on.
            retry_pause = std::min(retry_pause * 2, settings.max_retry_pause);
        }
    }
}

} // namespace velmora::executor
