// bench_floor: the CPU floor of one task, and the benchmark executor measured
// alone.
//
// A task costs a program in the bridge's place at least four system calls on
// loopback sockets: read the assignment, write the request to the executor,
// read the response, write the status. This program does exactly those, with
// messages of the sizes the bridge exchanges, against a service thread and
// `parallelism` real benchmark executor processes, and reports the CPU time
// of the thread doing them. Tasks go in rounds of one per executor, as they
// do through a bridge with that parallelism: each request wakes an executor
// that sleeps, which is part of what the write costs.
//
//   bench_floor --executor PATH --tasks N --parallelism P

#include "bench_util.hpp"
#include "heartbeat_wire.hpp"

#include "executor/messages.hpp"
#include "pb/messages.hpp"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using namespace velmora;
using namespace velmora::bench;

constexpr std::size_t h2_frame_header = 9;

// The bytes that carry one assignment to the bridge: an HTTP/2 DATA frame
// with one gRPC-framed Assign, as in the throughput benchmark.
std::vector<std::uint8_t> assignment_bytes() {
    std::vector<std::uint8_t> bytes(h2_frame_header, 0);
    append_response(bytes, "t12345", "bench", "throughput", {"bench"}, op_assign);
    return bytes;
}

// The bytes that carry one final status to the service: an HTTP/2 DATA
// frame with a request holding that one status.
std::vector<std::uint8_t> status_bytes() {
    pb::HeartbeatRequest request{"0f8c3c2e-6d0b-4c55-9a43-1f6f2f4f8a11", "bench", pb::Capacity{63, 64, 0, 64},
                                 {pb::TaskStatus{"t12345", "bench", "throughput", 6, ""}}};
    std::vector<std::uint8_t> message = pb::encode(request);
    std::vector<std::uint8_t> bytes(h2_frame_header, 0);
    append_framed(bytes, message);
    return bytes;
}

int spawn_executor(const std::string& path, int port, int id) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> argv_text = {path, "--executor-registration-addr", address, "--id", std::to_string(id)};
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) fail_errno("spawn " + path);
    return pid;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const arguments args(argc, argv);
    const std::int64_t tasks = args.number("tasks", 100'000);
    const std::int64_t parallelism = std::max<std::int64_t>(1, args.number("parallelism", 64));
    const std::string executor_path = args.text("executor");
    if (executor_path.empty()) fail("usage: bench_floor --executor PATH [--tasks N] [--parallelism P]");

    const std::vector<std::uint8_t> assignment = assignment_bytes();
    const std::vector<std::uint8_t> status = status_bytes();
    const auto request_frame = executor::encode_request_frame({"bench"});
    const std::vector<std::uint8_t>& request = std::get<std::vector<std::uint8_t>>(request_frame);
    constexpr std::size_t response_size = 4 + 5;  // phase 6, no reason

    const int executor_listener = listen_on(0);
    std::vector<int> executor_pids, executor_fds;
    for (std::int64_t i = 0; i < parallelism; ++i) {
        executor_pids.push_back(spawn_executor(executor_path, bound_port(executor_listener), static_cast<int>(i)));
        const int fd = accept_one(executor_listener, 30'000);
        if (fd < 0) fail("an executor did not register");
        executor_fds.push_back(fd);
    }

    const int service_listener = listen_on(0);
    const int service_port = bound_port(service_listener);
    std::thread service([&] {
        const int fd = connect_to("127.0.0.1:" + std::to_string(service_port));
        std::vector<std::uint8_t> incoming(status.size());
        std::int64_t written = 0;
        for (; written < std::min(parallelism, tasks); ++written) write_all(fd, assignment.data(), assignment.size());
        for (std::int64_t received = 0; received < tasks; ++received) {
            if (!read_exact(fd, incoming.data(), incoming.size())) fail("the floor's middle closed early");
            if (written < tasks) {
                write_all(fd, assignment.data(), assignment.size());
                ++written;
            }
        }
        ::close(fd);
    });
    const int service_fd = accept_one(service_listener, 30'000);
    if (service_fd < 0) fail("the service thread did not connect");

    auto executors_cpu = [&] {
        std::int64_t total = 0;
        for (int pid : executor_pids) total += std::max<std::int64_t>(0, proc_cpu_ns(pid));
        return total;
    };
    std::vector<std::uint8_t> buffer(std::max(assignment.size(), response_size));
    const std::int64_t executor_cpu_before = executors_cpu();
    const std::int64_t cpu_before = thread_cpu_ns();
    const std::int64_t wall_before = now_ns();
    for (std::int64_t done = 0; done < tasks;) {
        const std::int64_t round = std::min(parallelism, tasks - done);
        for (std::int64_t i = 0; i < round; ++i) {
            if (!read_exact(service_fd, buffer.data(), assignment.size())) fail("service ended");
            if (!write_all(executor_fds[static_cast<std::size_t>(i)], request.data(), request.size())) fail("executor ended");
        }
        for (std::int64_t i = 0; i < round; ++i) {
            if (!read_exact(executor_fds[static_cast<std::size_t>(i)], buffer.data(), response_size)) fail("executor ended");
            if (!write_all(service_fd, status.data(), status.size())) fail("service ended");
        }
        done += round;
    }
    const std::int64_t cpu = thread_cpu_ns() - cpu_before;
    const std::int64_t wall = now_ns() - wall_before;
    const std::int64_t executor_cpu = executors_cpu() - executor_cpu_before;
    service.join();
    for (int fd : executor_fds) ::close(fd);
    for (int pid : executor_pids) {
        int wait_status = 0;
        ::waitpid(pid, &wait_status, 0);
    }

    const double n = static_cast<double>(tasks);
    json_object out;
    out.add("tasks", tasks)
        .add("parallelism", parallelism)
        .add("syscalls_per_task", std::int64_t{4})
        .add("assignment_bytes", static_cast<std::int64_t>(assignment.size()))
        .add("request_bytes", static_cast<std::int64_t>(request.size()))
        .add("status_bytes", static_cast<std::int64_t>(status.size()))
        .add("cpu_per_task_us", static_cast<double>(cpu) / n / 1000.0)
        .add("wall_s", static_cast<double>(wall) / 1e9)
        .add("tasks_per_s", n / (static_cast<double>(wall) / 1e9))
        .add("executor_cpu_per_task_us", static_cast<double>(executor_cpu) / n / 1000.0);
    out.print();
    return 0;
}
