/*
 * Starts a child with posix_spawnp, holds it through a pidfd, and reaps it on the io_context.
 * poll_state does a non-blocking waitid on the pidfd, caches the first result and closes the
 * pidfd. start_wait keeps one readiness wait whose completion polls again, and wait_state loops
 * poll, arm and sleep. Dropping a handle marks the state detached, and its wait keeps re-arming
 * until the child is reaped. from_siginfo rebuilds the traditional wait encoding, which describe
 * reads with the W* macros.
 */
#include "runtime/process.hpp"

#include "runtime/os_error.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::runtime {

namespace {

std::string signal_text(int signal) {
    std::string text = std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
    return text;
}

} // namespace

WaitStatus WaitStatus::from_siginfo(const siginfo_t& info) {
    switch (info.si_code) {
    // An exit code goes in the high byte: exit 1 gives raw 0x100, which WEXITSTATUS reads back as
    // 1.
    case CLD_EXITED: return {(info.si_status & 0xff) << 8};
    // A fatal signal sits in the low seven bits: SIGKILL gives raw 9.
    case CLD_KILLED: return {info.si_status & 0x7f};
    // Bit 0x80 is the core-dump flag that WCOREDUMP tests.
    case CLD_DUMPED: return {(info.si_status & 0x7f) | 0x80};
    case CLD_STOPPED:
    // A stop signal goes in the high byte with 0x7f below it, the pattern WIFSTOPPED tests.
    case CLD_TRAPPED: return {((info.si_status & 0xff) << 8) | 0x7f};
    // 0xffff is the value WIFCONTINUED recognises.
    case CLD_CONTINUED: return {0xffff};
    default: return {info.si_status};
    }
}

std::string WaitStatus::describe() const {
    if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
    if (WIFSIGNALED(raw))
        return fmt::format("signal: {}{}", signal_text(WTERMSIG(raw)), WCOREDUMP(raw) ? " (core dumped)" : "");
    if (WIFSTOPPED(raw)) return fmt::format("stopped (not terminated) by signal: {}", signal_text(WSTOPSIG(raw)));
    if (WIFCONTINUED(raw)) return "continued (WIFCONTINUED)";
    return fmt::format("unrecognised wait status: {} {:#x}", raw, raw);
}

std::string ExitResult::describe() const {
    if (const auto* wait_status = status()) return wait_status->describe();
    return std::get<WaitError>(value).text;
}

struct Process::state {
    state(const asio::any_io_executor& executor, pid_t child) : pidfd(executor), pid(child) {}

    asio::posix::stream_descriptor pidfd;
    pid_t pid;
    std::optional<ExitResult> exit;
    bool wait_pending = false;
    // Set when the handle is gone: the pending wait then reaps by itself.
    bool detached = false;
    wait_list waiters;
};

namespace {

std::optional<ExitResult> poll_state(Process::state& s) {
    if (s.exit) return s.exit;
    siginfo_t info;
    // With WNOHANG and no exited child, waitid may leave info untouched, so a zeroed si_pid marks
    // a child still running.
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
        rc = ::waitid(P_PIDFD, static_cast<id_t>(s.pidfd.native_handle()), &info, WEXITED | WNOHANG);
    } while (rc == -1 && errno == EINTR);
    // A failure is cached as a WaitError, so later polls return it without another system call.
    if (rc == -1) {
        s.exit = ExitResult{WaitError{os_error_text(errno)}};
    } else if (info.si_pid == 0) {
        return std::nullopt;
    } else {
        s.exit = ExitResult{WaitStatus::from_siginfo(info)};
    }
    // Reaped: the descriptor has no use left, and closing it completes any
    // pending wait at once.
    std::error_code ignored;
    s.pidfd.close(ignored);
    s.waiters.notify_all();
    return s.exit;
}

// Keeps at most one readiness wait on the pidfd. Waiting on the pidfd only
// after a waitid that found no exit is what makes the edge-triggered
// readiness safe: an exit before the waitid is seen by it, an exit after it
// finds the wait queued.
void start_wait(const std::shared_ptr<Process::state>& s) {
    // At most one wait at a time, and none after the exit, because the pidfd is then closed.
    if (s->wait_pending || s->exit) return;
    s->wait_pending = true;
    s->pidfd.async_wait(asio::posix::descriptor_base::wait_read, [s](const std::error_code& error) {
        s->wait_pending = false;
        if (s->exit) return;
        if (error && error != asio::error::operation_aborted) {
            // The descriptor cannot be waited on; waiting again would spin.
            s->exit = ExitResult{WaitError{os_error_text(error)}};
            s->waiters.notify_all();
            return;
        }
        if (poll_state(*s)) return;  // reaped; the waiters were notified
        // A detached state has no handle to poll it again, so it re-arms until reaped. After an
        // aborted wait it only notifies.
        if (s->detached && !error) {
            start_wait(s);
            return;
        }
        // Woken without an exit: waiters re-examine and re-arm through arm_state.
        s->waiters.notify_all();
    });
}

wait_registration arm_state(const std::shared_ptr<Process::state>& s, waker& w) {
    wait_registration registration(s, s->waiters, w);
    // An exit already cached makes the next wait return at once instead of sleeping.
    if (s->exit)
        w.notify();
    else
        start_wait(s);
    return registration;
}

asio::awaitable<ExitResult> wait_state(std::shared_ptr<Process::state> s) {
    waker w(co_await asio::this_coro::executor);
    for (;;) {
        if (auto result = poll_state(*s)) co_return *result;
        auto registration = arm_state(s, w);
        co_await w.wait();
    }
}

// Used only on spawn failure paths after SIGKILL, so no zombie is left behind.
void reap_blocking(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

} // namespace

std::variant<Process, std::error_code> Process::spawn(asio::any_io_executor executor,
                                                      const std::vector<std::string>& argv) {
    if (argv.empty()) return std::make_error_code(std::errc::invalid_argument);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // posix_spawnp takes non-const pointers; the strings in argv outlive the call.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // Only stdio crosses into the child, whatever the rest of the program
    // forgot to mark close-on-exec.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The bridge ignores SIGPIPE; its children must not inherit that.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::posix_spawnattr_setsigmask(&attributes, &empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number rather than setting errno.
    if (spawn_error != 0) return std::error_code(spawn_error, std::system_category());

    // No one else reaps our children, so the pid cannot have been reused yet.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // Saved before kill and waitpid can overwrite errno.
        const int open_error = errno;
        ::kill(pid, SIGKILL);
        reap_blocking(pid);
        return std::error_code(open_error, std::system_category());
    }
    auto s = std::make_shared<state>(executor, pid);
    std::error_code assign_error;
    // On failure the descriptor is still ours, hence the explicit close.
    s->pidfd.assign(fd, assign_error);
    if (assign_error) {
        ::close(fd);
        ::kill(pid, SIGKILL);
        reap_blocking(pid);
        return assign_error;
    }
    return Process(std::move(s));
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() {
    if (!state_) return;
    // The handle ends empty. A pending wait's lambda keeps the state alive through its own
    // shared_ptr.
    auto s = std::move(state_);
    if (poll_state(*s)) return;
    s->detached = true;
    start_wait(s);
}

pid_t Process::pid() const { return state_->pid; }

std::optional<ExitResult> Process::poll_exit() { return poll_state(*state_); }

bool Process::try_take() {
    // While a wait is pending, its completion reaps, so only the cached result is checked.
    if (state_->wait_pending) return state_->exit.has_value();
    return poll_exit().has_value();
}

wait_registration Process::arm(waker& w) { return arm_state(state_, w); }

// Precondition: an exit was recorded, for example after try_take returned true.
const ExitResult& Process::exit_result() const { return *state_->exit; }

asio::awaitable<ExitResult> Process::wait_exit() { return wait_state(state_); }

asio::awaitable<void> Process::kill_and_wait() {
    auto s = state_;
    // Sent through the pidfd and only before the reap, so it cannot reach a reused pid.
    if (!s->exit) ::syscall(SYS_pidfd_send_signal, s->pidfd.native_handle(), SIGKILL, nullptr, 0);
    co_await wait_state(std::move(s));
}

} // namespace velmora::runtime
