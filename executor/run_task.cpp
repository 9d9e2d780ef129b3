#include "run_task.hpp"

#include "runtime/os_error.hpp"
#include "runtime/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::executor_program {

namespace {

using executor::ExecutorResponse;

constexpr std::int32_t phase_succeeded = 6;
constexpr std::int32_t phase_failed = 7;

ExecutorResponse failed(std::string reason) { return {phase_failed, std::move(reason)}; }

// Runs in the forked child. This program is single-threaded, so the child
// may do ordinary work before exec.
[[noreturn]] void exec_task(char* const* argv, pid_t executor_pid, int error_fd) {
    ::setpgid(0, 0);
    // The task dies with its executor: killing the executor is how the
    // bridge stops a task.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != executor_pid) ::_exit(127);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvp(argv[0], argv);
    const int error = errno;
    (void)!::write(error_fd, &error, sizeof error);
    ::_exit(127);
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return status;
}

// The bridge never writes while a task runs, so readable means closed,
// unless it broke the protocol; such bytes are left for the frame reader.
bool connection_closed(int fd) {
    char byte;
    const ssize_t count = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count == 0) return true;
    return count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// The wait status of the task, or nullopt when the connection closed first
// (the task's process group is then killed and the task reaped).
std::optional<int> wait_task(pid_t pid, int connection_fd) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd watched[2] = {{pidfd, POLLIN, 0}, {connection_fd, POLLIN | POLLRDHUP, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[0].revents != 0) break;
            if (watched[1].revents == 0) continue;
            if ((watched[1].revents & (POLLHUP | POLLERR)) != 0 || connection_closed(connection_fd)) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                reap(pid);
                ::close(pidfd);
                return std::nullopt;
            }
            watched[1].fd = -1;
        }
        ::close(pidfd);
    }
    return reap(pid);
}

} // namespace

std::optional<ExecutorResponse> run_task(const std::vector<std::string>& cmd, int connection_fd) {
    if (cmd.empty()) return failed("empty command");
    std::vector<char*> argv;
    argv.reserve(cmd.size() + 1);
    for (const auto& arg : cmd) {
        if (arg.find('\0') != std::string::npos) return failed("command contains a NUL byte");
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it empty.
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return failed(runtime::os_error_text(errno));
    const pid_t executor_pid = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(error_pipe[0]);
        ::close(error_pipe[1]);
        return failed(runtime::os_error_text(error));
    }
    if (pid == 0) {
        ::close(error_pipe[0]);
        exec_task(argv.data(), executor_pid, error_pipe[1]);
    }
    ::close(error_pipe[1]);
    ::setpgid(pid, pid); // also done by the child; whichever runs first wins

    int exec_error = 0;
    ssize_t count;
    do {
        count = ::read(error_pipe[0], &exec_error, sizeof exec_error);
    } while (count < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    if (count == static_cast<ssize_t>(sizeof exec_error)) {
        reap(pid);
        return failed(runtime::os_error_text(exec_error));
    }

    const auto status = wait_task(pid, connection_fd);
    if (!status) return std::nullopt;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return ExecutorResponse{phase_succeeded, std::nullopt};
    return failed(runtime::WaitStatus{*status}.describe());
}

} // namespace velmora::executor_program
