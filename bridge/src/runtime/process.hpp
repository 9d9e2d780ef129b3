#pragma once
// A started child process, owned through a pidfd.
//
// The handle waits for the exit on the io_context and reaps the child itself;
// nothing else in the program may reap children (no waitpid(-1), no SIGCHLD
// set to SIG_IGN), so a pid is never reused behind the handle's back and a
// kill after the reap is refused by the kernel instead of hitting a stranger.

#include "runtime/wait_registration.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace velmora::runtime {

// A wait status in the traditional encoding of wait(2), rendered as
// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core
// dumped)", "stopped (not terminated) by signal: 19 (SIGSTOP)", "continued
// (WIFCONTINUED)" or "unrecognised wait status: N 0xN".
struct WaitStatus {
    int raw = 0;

    static WaitStatus from_siginfo(const siginfo_t& info);
    std::string describe() const;
    friend bool operator==(const WaitStatus&, const WaitStatus&) = default;
};

// Waiting for the exit failed (for example the child was reaped elsewhere).
struct WaitError {
    std::string text;
};

// How waiting for a process ended: its wait status, or the wait's error.
struct ExitResult {
    std::variant<WaitStatus, WaitError> value;

    // The wait-status text, or the text of the wait error.
    std::string describe() const;
    // The status, or nullptr when waiting failed.
    const WaitStatus* status() const { return std::get_if<WaitStatus>(&value); }
};

class Process {
public:
    // Starts argv[0] looked up through PATH with argv as its arguments. The
    // child inherits stdio, environment, working directory and process group,
    // gets no other descriptor, and starts with an empty signal mask and
    // SIGPIPE at its default action.
    static std::variant<Process, std::error_code> spawn(asio::any_io_executor executor,
                                                        const std::vector<std::string>& argv);

    Process(Process&&) noexcept = default;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Does not kill. A child not yet reaped is reaped in the background once
    // it exits, so dropping the handle never leaves a zombie.
    ~Process();

    pid_t pid() const;

    // The exit, if the child has exited: reaps it at the first sight and
    // keeps the result. Never waits.
    std::optional<ExitResult> poll_exit();

    // Select event "the process has exited"; then exit_result() is valid.
    // While a readiness wait on the pidfd is pending, its completion reaps
    // the child, so the check costs no system call on every wake-up.
    bool try_take();
    wait_registration arm(waker& w);
    const ExitResult& exit_result() const;

    asio::awaitable<ExitResult> wait_exit();

    // SIGKILL, then wait for the exit and reap. A failed signal is ignored:
    // the child has then exited already.
    asio::awaitable<void> kill_and_wait();

    struct state;

private:
    explicit Process(std::shared_ptr<state> s) : state_(std::move(s)) {}
    void release();

    std::shared_ptr<state> state_;
};

} // namespace velmora::runtime
