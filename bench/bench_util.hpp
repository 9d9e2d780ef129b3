/*
 * Gives the benchmark programs a toolkit meant to be chained. arguments turns "--name value" pairs
 * into lookups. listen_on, bound_port, accept_one and connect_to set up loopback TCP connections,
 * which write_all and read_exact then drive to completion. The clock functions and the /proc
 * readers measure wall time and the CPU time of this thread, this process or other processes.
 * summarize and json_object turn samples into one JSON line on stdout. Setup failures end the
 * process through fail rather than returning to the caller.
 */
#pragma once
// Small pieces shared by the benchmark programs: clocks, loopback sockets,
// process CPU from /proc, percentiles, JSON output and argument parsing.
// Header-only; the programs are single files.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::bench {

// CLOCK_MONOTONIC in nanoseconds: one clock for every process on the
// machine, so timestamps taken in different programs can be subtracted.
inline std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to nanoseconds and the nanosecond part is added; an int64 holds about 292
    // years of nanoseconds, so monotonic values fit.
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Counts only the CPU time of the calling thread, so work done by other threads or by processes
// woken over a socket is left out.
inline std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Counts the CPU time of all threads of the calling process, converted the same way as now_ns.
inline std::int64_t process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Prints to stderr and exits with status 1; nothing after a call to it runs.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Appends the text for the current errno, so it must be called before anything else can change
// errno.
[[noreturn]] inline void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// ---------------------------------------------------------------------------
// Arguments: --name value pairs, looked up with a default.

class arguments {
public:
    // Reads argv from `first` in pairs, so "--tasks 10" stores "tasks" → "10". A repeated name
    // keeps its last value. A name without the "--" prefix, or an odd number of remaining
    // arguments, ends the process.
    arguments(int argc, char** argv, int first = 1) {
        for (int i = first; i + 1 < argc; i += 2) {
            std::string name = argv[i];
            if (name.rfind("--", 0) != 0) fail("unexpected argument " + name);
            values_[name.substr(2)] = argv[i + 1];
        }
        // Checked after the loop, because the loop stops before a trailing name that has no value.
        if ((argc - first) % 2 != 0) fail(std::string("missing value after ") + argv[argc - 1]);
    }
    std::string text(const std::string& name, const std::string& fallback = {}) const {
        const auto found = values_.find(name);
        return found == values_.end() ? fallback : found->second;
    }
    // Parses in base 10 with strtoll, so text that is not a number yields 0, not the fallback.
    std::int64_t number(const std::string& name, std::int64_t fallback) const {
        const auto found = values_.find(name);
        return found == values_.end() ? fallback : std::strtoll(found->second.c_str(), nullptr, 10);
    }

private:
    std::map<std::string, std::string> values_;
};

// ---------------------------------------------------------------------------
// Loopback sockets

inline void set_nodelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Reads the current flags first, so O_NONBLOCK is added without clearing the others.
inline void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Port 0 lets the kernel pick a free port, which bound_port reads back. Only the loopback address
// is bound, so only local programs can connect.
inline int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_errno("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail_errno("bind");
    if (::listen(fd, 256) != 0) fail_errno("listen");
    return fd;
}

// Asks the kernel which port the socket got, which is needed after listen_on(0).
inline int bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Waits up to `timeout_ms` for a connection; -1 when none came.
inline int accept_one(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    // A poll error is treated the same as a timeout.
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail_errno("accept");
    // TCP_NODELAY is set on both ends (see connect_to), so small frames go out at once instead of
    // being held by Nagle's algorithm.
    set_nodelay(fd);
    return fd;
}

// "host:port" with a numeric IPv4 host.
inline int connect_to(const std::string& address) {
    // The last colon splits the host from the port. The port goes through atoi, so a non-numeric
    // port becomes 0. inet_pton accepts only dotted-quad text, not host names.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) fail("bad address " + address);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) fail("bad host in " + address);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_errno("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) fail_errno("connect " + address);
    set_nodelay(fd);
    return fd;
}

// Blocking: the whole buffer, or false when the peer is gone.
inline bool write_all(int fd, const void* data, std::size_t length) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, at, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Only a non-blocking socket returns EAGAIN; waiting for POLLOUT keeps the call
            // blocking from the caller's point of view.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return false;
        }
        // send may take only part of the buffer; the rest goes out on the next pass.
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Blocking: exactly `length` bytes, or false at the end of the stream.
inline bool read_exact(int fd, void* data, std::size_t length) {
    auto* at = static_cast<std::uint8_t*>(data);
    while (length > 0) {
        // MSG_WAITALL asks for the full length but can still return early, for example after a
        // signal, so the loop continues with the remainder. A return of 0 means the peer closed.
        const ssize_t n = ::recv(fd, at, length, MSG_WAITALL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Processes, from /proc

// user + system CPU time of a whole process (all its threads) in
// nanoseconds, at the kernel's tick resolution; -1 when it is gone.
inline std::int64_t proc_cpu_ns(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // An exited process has no stat file, so getline fails and -1 is returned.
    if (!std::getline(in, line)) return -1;
    // The command name in parentheses can itself contain spaces or ')', so fields are counted from
    // the last ')'. Skipping ") " starts the stream at field 3.
    const auto close = line.rfind(')');
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 14 and 15 are utime and stime, both in clock ticks.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::atoll(field.c_str());
        if (index == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Converts ticks to nanoseconds: at 100 ticks per second each tick is 10,000,000 ns, so 250
    // ticks give 2,500,000,000 ns.
    return (utime + stime) * (1'000'000'000 / ticks);
}

// Direct children of a process, whichever of its threads started them.
inline std::vector<int> proc_children(int pid) {
    std::vector<int> children;
    // Each thread has its own children file listing the processes it started, so every thread's
    // file is read and the lists are joined.
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(base.c_str());
    if (!tasks) return children;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(base + "/" + entry->d_name + "/children");
        int child = 0;
        while (in >> child) children.push_back(child);
    }
    ::closedir(tasks);
    return children;
}

// Sums only direct children, not grandchildren. A child that exited in the meantime (-1) or shows
// zero CPU adds nothing.
inline std::int64_t children_cpu_ns(int pid) {
    std::int64_t total = 0;
    for (int child : proc_children(pid)) {
        const std::int64_t cpu = proc_cpu_ns(child);
        if (cpu > 0) total += cpu;
    }
    return total;
}

// ---------------------------------------------------------------------------
// Statistics and output

struct summary {
    std::size_t count = 0;
    // These hold values already divided by the unit passed to summarize; they all stay 0 when
    // count is 0.
    double median = 0, p90 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
};

// Nearest-rank percentiles of `values` (in the unit given), sorted in place.
inline summary summarize(std::vector<std::int64_t>& values, double unit = 1000.0) {
    summary s;
    s.count = values.size();
    // Empty input leaves every statistic at 0.
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    auto rank = [&](double q) {
        // Nearest rank: with 10 values, q=0.9 gives ceil(9)-1 = index 8, the 9th smallest, and
        // q=0.999 gives ceil(9.99)-1 = 9, the largest. The min keeps floating-point rounding from
        // stepping past the end.
        const auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
        return static_cast<double>(values[std::min(index, values.size() - 1)]) / unit;
    };
    s.median = rank(0.5);
    s.p90 = rank(0.9);
    s.p99 = rank(0.99);
    s.p999 = rank(0.999);
    s.max = static_cast<double>(values.back()) / unit;
    double sum = 0;
    for (auto v : values) sum += static_cast<double>(v);
    // The sum is taken in double over the raw values; the default unit of 1000 turns, for example,
    // nanoseconds into microseconds.
    s.mean = sum / static_cast<double>(values.size()) / unit;
    return s;
}

// A flat JSON object built field by field.
class json_object {
public:
    // %.6g keeps six significant digits. NaN and infinities have no JSON form, so they are written
    // as null.
    json_object& add(const std::string& key, double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6g", value);
        return raw(key, std::isfinite(value) ? text : "null");
    }
    json_object& add(const std::string& key, std::int64_t value) { return raw(key, std::to_string(value)); }
    // Quotes and backslashes get a leading backslash. Bytes below 0x20 are dropped rather than
    // escaped, and bytes from 0x80 up pass through unchanged.
    json_object& add(const std::string& key, const std::string& value) {
        std::string quoted = "\"";
        for (char c : value) {
            if (c == '"' || c == '\\') quoted += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
        }
        return raw(key, quoted + "\"");
    }
    json_object& add(const std::string& key, const summary& s) {
        // A summary becomes a nested object holding count and the six statistics.
        json_object inner;
        inner.add("count", static_cast<std::int64_t>(s.count))
            .add("median", s.median)
            .add("p90", s.p90)
            .add("p99", s.p99)
            .add("p999", s.p999)
            .add("max", s.max)
            .add("mean", s.mean);
        return raw(key, inner.text());
    }
    // Key and value are inserted exactly as given, so the value must already be JSON text. Fields
    // keep the order they were added in, and a repeated key is written twice.
    json_object& raw(const std::string& key, const std::string& value) {
        if (!body_.empty()) body_ += ", ";
        body_ += "\"" + key + "\": " + value;
        return *this;
    }
    std::string text() const { return "{" + body_ + "}"; }
    void print() const {
        std::printf("%s\n", text().c_str());
        // Flushes so each object shows up at once when stdout is a pipe.
        std::fflush(stdout);
    }

private:
    // Holds the fields joined by ", " without the braces, which text() adds.
    std::string body_;
};

} // namespace velmora::bench
