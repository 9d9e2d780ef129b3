// bench_relay: the floor of the dispatch latency. It stands where the bridge
// stands (connected to the service, with one executor registered on its
// port) and does the least a process in the middle can do: every byte read
// on one side is written to the other, one read and one write per wake-up.
//
//   bench_relay --service HOST:PORT --listen PORT

#include "bench_util.hpp"

#include <csignal>

using namespace velmora::bench;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const arguments args(argc, argv);
    const int listener = listen_on(static_cast<int>(args.number("listen", 0)));
    const int executor = accept_one(listener, 30'000);
    if (executor < 0) fail("no executor registered with the relay");
    const int service = connect_to(args.text("service"));

    std::uint8_t buffer[64 * 1024];
    pollfd fds[2] = {{service, POLLIN, 0}, {executor, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail_errno("poll");
        }
        for (int side = 0; side < 2; ++side) {
            if (fds[side].revents == 0) continue;
            const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
            if (n <= 0) return 0;
            if (!write_all(fds[1 - side].fd, buffer, static_cast<std::size_t>(n))) return 0;
        }
    }
}
