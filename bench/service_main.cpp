// bench_service: the service side of the bridge benchmarks. It listens on a
// loopback port, takes one connection and plays one scenario on it, then
// prints one JSON object with what it measured.
//
//   bench_service latency    [--port P] [--floor-port F] --tasks N --warmup W [--block B] [--gap-us G]
//   bench_service throughput --port P --tasks N --window W [--watch-pid PID | --watch-pid-file F]
//   bench_service burst      --port P --tasks N --interval-s S [--lead-ms L] [--answer-phase N]
//                            [--watch-pid PID | --watch-pid-file F]
//   bench_service idle       --port P   (counts on SIGUSR1; until SIGTERM or SIGINT)
//   bench_service hold       --port P --tasks N --window W [--rounds R]   (steps on SIGUSR1)
//
// On --floor-port the peer is a byte relay to one executor instead of the
// bridge: the same scenario with executor frames in place of the Heartbeat
// call, which gives the floor of the latency figures.

#include "bench_util.hpp"
#include "heartbeat_wire.hpp"
#include "service_link.hpp"

#include "executor/messages.hpp"

#include <csignal>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using namespace velmora;
using namespace velmora::bench;

constexpr std::int32_t final_phase = 6;
volatile std::sig_atomic_t stop_requested = 0;

std::unique_ptr<service_link> accept_link(int listener, int timeout_ms, service_link::request_handler handler) {
    const int fd = accept_one(listener, timeout_ms);
    if (fd < 0) fail("no connection came to the service");
    return service_link::grpc(fd, std::move(handler));
}

// Serves the links until `done` or the deadline; false on timeout.
template <class Done>
bool serve_until(std::span<service_link* const> links, std::int64_t deadline, Done done) {
    while (!done()) {
        const std::int64_t left = deadline - now_ns();
        if (left <= 0) return false;
        if (!service_link::poll_all(links, std::min<std::int64_t>(left, 1'000'000'000))) {
            fail("a connection to the service ended");
        }
    }
    return true;
}

template <class Done>
bool serve_until(service_link& link, std::int64_t deadline, Done done) {
    service_link* self = &link;
    return serve_until(std::span<service_link* const>(&self, 1), deadline, done);
}

void serve_for(std::span<service_link* const> links, std::int64_t duration_ns) {
    serve_until(links, now_ns() + duration_ns, [] { return false; });
}

void serve_for(service_link& link, std::int64_t duration_ns) {
    service_link* self = &link;
    serve_for(std::span<service_link* const>(&self, 1), duration_ns);
}

// prefix + number, built by appending (g++ 12 warns falsely about
// "literal" + std::string).
std::string numbered(const char* prefix, std::int64_t number) {
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

// "<a> <b> <c>" as three numbers.
bool parse_stamps(std::string_view text, std::int64_t (&out)[3]) {
    std::string copy(text);
    return std::sscanf(copy.c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64, &out[0], &out[1], &out[2]) == 3;
}

// ---------------------------------------------------------------------------
// Latency: one task at a time. The executor answers "<seq> <read time>
// <write time>" as its reason, so the two legs are
//   to executor:   executor read time - service write time of the Assign
//   from executor: service read time of the status - executor write time
// With both a bridge and a relay connected, they take turns in blocks of
// tasks, so the floor and the bridge meet the same machine noise. --gap-us
// leaves every process idle that long between tasks.

struct latency_sample {
    bool seen = false;
    std::int64_t executor_read = 0;
    std::int64_t executor_write = 0;
    std::int64_t service_read = 0;
};

struct latency_side {
    bool frames = false;
    std::unique_ptr<service_link> link;
    bool ready = false;
    std::string current_id;
    latency_sample sample;
    std::vector<std::int64_t> to_executor, from_executor, round_trip;

    void take_reason(std::string_view reason, std::int64_t read_time) {
        std::int64_t stamps[3];
        if (!parse_stamps(reason, stamps)) fail("unexpected reason from the executor: " + std::string(reason));
        sample = {true, stamps[1], stamps[2], read_time};
    }

    void connect(int listener) {
        const int fd = accept_one(listener, 30'000);
        if (fd < 0) fail(frames ? "no relay connected to the service" : "no bridge connected to the service");
        if (frames) {
            ready = true;  // the relay connects once its executor has
            link = service_link::frames(fd, [this](std::span<const std::uint8_t> payload, std::int64_t read_time) {
                auto decoded = executor::decode_response(payload);
                auto* response = std::get_if<executor::ExecutorResponse>(&decoded);
                if (!response || !response->reason) fail("unexpected response frame from the relay");
                take_reason(*response->reason, read_time);
            });
        } else {
            link = service_link::grpc(fd, [this](const request_view& request, std::int64_t read_time) {
                if (request.has_capacity && request.execution_limit > 0 && request.execution_count == 0) {
                    ready = true;
                }
                for (const status_view& status : request.statuses) {
                    if (status.phase == final_phase && status.task_id == current_id) {
                        take_reason(status.reason, read_time);
                    }
                }
            });
        }
    }

    // Sends task `seq` and waits for its final report; false on timeout.
    bool run_task(std::int64_t seq, bool measured, std::span<service_link* const> links, std::int64_t timeout_ns) {
        const std::string seq_text = std::to_string(seq);
        current_id = numbered("lat-", seq);
        sample = {};
        if (frames) {
            auto frame = executor::encode_request_frame({"bench-stamp", seq_text});
            auto& bytes = std::get<std::vector<std::uint8_t>>(frame);
            link->outbox().insert(link->outbox().end(), bytes.begin(), bytes.end());
        } else {
            append_response(link->outbox(), current_id, "bench", "latency", {"bench-stamp", seq_text}, op_assign);
            link->commit();
        }
        const std::int64_t written = link->flush();
        if (!serve_until(links, now_ns() + timeout_ns, [&] { return sample.seen; })) return false;
        if (!frames) {
            append_response(link->outbox(), current_id, {}, {}, {}, op_delete);
            link->commit();
            link->flush();
        }
        if (measured) {
            to_executor.push_back(sample.executor_read - written);
            from_executor.push_back(sample.service_read - sample.executor_write);
            round_trip.push_back(sample.service_read - written);
        }
        return true;
    }

    void report(json_object& out) {
        const std::string prefix = frames ? "floor_" : "bridge_";
        out.add(prefix + "to_executor_us", summarize(to_executor))
            .add(prefix + "from_executor_us", summarize(from_executor))
            .add(prefix + "round_trip_us", summarize(round_trip));
    }
};

int run_latency(const arguments& args) {
    const std::int64_t tasks = args.number("tasks", 10'000);
    const std::int64_t warmup = args.number("warmup", 200);
    const std::int64_t gap_ns = args.number("gap-us", 0) * 1000;
    const std::int64_t block = std::max<std::int64_t>(1, args.number("block", 100));
    const std::int64_t task_timeout_ns = args.number("task-timeout-s", 10) * 1'000'000'000;

    std::vector<std::unique_ptr<latency_side>> sides;
    std::vector<int> listeners;
    for (const char* option : {"port", "floor-port"}) {
        if (args.text(option).empty()) continue;
        auto side = std::make_unique<latency_side>();
        side->frames = std::string(option) == "floor-port";
        listeners.push_back(listen_on(static_cast<int>(args.number(option, 0))));
        sides.push_back(std::move(side));
    }
    if (sides.empty()) fail("latency needs --port (bridge) and/or --floor-port (relay)");
    for (std::size_t i = 0; i < sides.size(); ++i) sides[i]->connect(listeners[i]);
    std::vector<service_link*> links;
    for (auto& side : sides) links.push_back(side->link.get());

    if (!serve_until(links, now_ns() + 30'000'000'000, [&] {
            for (auto& side : sides) {
                if (!side->ready) return false;
            }
            return true;
        })) {
        fail("the bridge never reported all its executors idle");
    }

    // Sides take turns in blocks, so each runs warm (its processes woken
    // every task) yet both meet the same load; the first task of a block
    // finds its side cold, which a median hardly sees.
    for (std::int64_t first = 0, turn = 0; first < warmup + tasks; first += block, ++turn) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
            latency_side& side = *sides[(k + static_cast<std::size_t>(turn)) % sides.size()];
            for (std::int64_t seq = first; seq < std::min(first + block, warmup + tasks); ++seq) {
                if (!side.run_task(seq, seq >= warmup, links, task_timeout_ns)) {
                    fail("task " + side.current_id + (side.frames ? " (floor)" : " (bridge)") +
                         " got no final status in time");
                }
                if (gap_ns > 0) serve_for(links, gap_ns);
            }
        }
    }

    json_object out;
    out.add("tasks", tasks)
        .add("warmup", warmup)
        .add("block", block)
        .add("gap_us", static_cast<double>(gap_ns) / 1000.0);
    for (auto& side : sides) side->report(out);
    out.print();
    for (int listener : listeners) ::close(listener);
    return 0;
}

// ---------------------------------------------------------------------------
// Throughput: a window of tasks in flight; every status is answered at once
// (Ack, or Delete for a final one, followed by the next Assign).

struct cpu_snapshot {
    std::int64_t time = now_ns();
    std::int64_t watched = -1;
    std::int64_t watched_children = 0;
    std::int64_t own = process_cpu_ns();

    explicit cpu_snapshot(int pid) {
        if (pid > 0) {
            watched = proc_cpu_ns(pid);
            watched_children = children_cpu_ns(pid);
        }
    }
};

// The process to measure: --watch-pid, or the pid written to
// --watch-pid-file (the bridge is started after the service); 0 for none.
int watched_pid(const arguments& args) {
    if (const auto pid = args.number("watch-pid", 0); pid > 0) return static_cast<int>(pid);
    const std::string file = args.text("watch-pid-file");
    if (file.empty()) return 0;
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream in(file);
        int pid = 0;
        if (in >> pid && pid > 0) return pid;
        ::usleep(10'000);
    }
    fail("no pid in " + file);
}

void add_cpu(json_object& out, const cpu_snapshot& begin, const cpu_snapshot& end, std::int64_t tasks) {
    const double per_task = 1000.0 * static_cast<double>(tasks);
    const double wall = static_cast<double>(end.time - begin.time) / 1e9;
    out.add("wall_s", wall).add("tasks_per_s", static_cast<double>(tasks) / wall);
    out.add("service_cpu_s", static_cast<double>(end.own - begin.own) / 1e9)
        .add("service_cpu_per_task_us", static_cast<double>(end.own - begin.own) / per_task);
    if (begin.watched >= 0 && end.watched >= 0) {
        out.add("bridge_cpu_s", static_cast<double>(end.watched - begin.watched) / 1e9)
            .add("bridge_cpu_per_task_us", static_cast<double>(end.watched - begin.watched) / per_task)
            .add("executors_cpu_per_task_us",
                 static_cast<double>(end.watched_children - begin.watched_children) / per_task);
    }
}

int run_throughput(const arguments& args) {
    const std::int64_t tasks = args.number("tasks", 100'000);
    const std::int64_t window = args.number("window", 64);
    const std::int64_t stall_ns = args.number("stall-timeout-s", 20) * 1'000'000'000;
    const int listener = listen_on(static_cast<int>(args.number("port", 0)));

    bool ready = false;
    bool running = false;
    std::int64_t assigned = 0, completed = 0, acks = 0, requests = 0;
    std::int64_t last_progress = now_ns();
    std::unique_ptr<service_link> link;

    auto assign_next = [&] {
        const std::string id = numbered("t", assigned++);
        append_response(link->outbox(), id, "bench", "throughput", {"bench"}, op_assign);
    };

    link = accept_link(listener, 30'000, [&](const request_view& request, std::int64_t) {
        ++requests;
        if (!running) {
            if (request.has_capacity && request.execution_limit > 0 && request.execution_count == 0) ready = true;
            return;
        }
        for (const status_view& status : request.statuses) {
            if (status.phase == final_phase) {
                append_response(link->outbox(), status.task_id, {}, {}, {}, op_delete);
                ++completed;
                last_progress = now_ns();
                if (assigned < tasks) assign_next();
            } else {
                append_response(link->outbox(), status.task_id, {}, {}, {}, op_ack);
                ++acks;
            }
        }
    });
    if (!serve_until(*link, now_ns() + 30'000'000'000, [&] { return ready; })) {
        fail("the bridge never reported all its executors idle");
    }

    const int watch_pid = watched_pid(args);
    const cpu_snapshot begin(watch_pid);
    running = true;
    last_progress = now_ns();
    while (assigned < std::min(window, tasks)) assign_next();
    link->commit();
    link->flush();
    while (completed < tasks) {
        if (!link->poll_once(100'000'000)) fail("the connection to the service ended");
        if (now_ns() - last_progress > stall_ns) {
            fail("stalled: " + std::to_string(completed) + " of " + std::to_string(assigned) + " assigned tasks done");
        }
    }
    const std::int64_t done_at = now_ns();
    // Let the last Deletes reach the bridge before its CPU is read.
    serve_for(*link, 200'000'000);
    const cpu_snapshot end(watch_pid);

    json_object out;
    out.add("tasks", tasks).add("window", window).add("requests", requests).add("acks", acks);
    add_cpu(out, begin, end, tasks);
    out.add("completion_s", static_cast<double>(done_at - begin.time) / 1e9);
    out.print();
    ::close(listener);
    return 0;
}

// ---------------------------------------------------------------------------
// Burst: every Assign in one write, timed so that a heartbeat tick falls due
// while the bridge works through them.

int run_burst(const arguments& args) {
    const std::int64_t tasks = args.number("tasks", 10'000);
    const std::int64_t period_ns = args.number("interval-s", 1) * 1'000'000'000;
    const std::int64_t lead_ns = args.number("lead-ms", 20) * 1'000'000;
    const std::int64_t timeout_ns = args.number("timeout-s", 120) * 1'000'000'000;
    const std::int64_t phase = args.number("answer-phase", final_phase);
    const int listener = listen_on(static_cast<int>(args.number("port", 0)));

    bool ready = false;
    bool running = false;
    std::vector<std::int64_t> arrivals;
    std::unordered_map<std::string, int> state;  // 1 reported, 2 final
    state.reserve(static_cast<std::size_t>(tasks) * 2);
    std::int64_t completed = 0, reported = 0, max_backlog = 0, max_busy = 0;
    std::unique_ptr<service_link> link;
    const std::string phase_text = std::to_string(phase);

    link = accept_link(listener, 30'000, [&](const request_view& request, std::int64_t read_time) {
        arrivals.push_back(read_time);
        if (request.has_capacity && request.execution_limit > 0 && request.execution_count == 0) ready = true;
        if (!running) return;
        max_backlog = std::max<std::int64_t>(max_backlog, request.backlog_count);
        max_busy = std::max<std::int64_t>(max_busy, request.execution_count);
        for (const status_view& status : request.statuses) {
            auto found = state.find(std::string(status.task_id));
            if (found == state.end()) continue;
            if (found->second == 0) {
                found->second = 1;
                ++reported;
            }
            if (status.phase == phase && found->second == 1) {
                found->second = 2;
                ++completed;
                append_response(link->outbox(), status.task_id, {}, {}, {}, op_delete);
            } else if (status.phase != phase) {
                append_response(link->outbox(), status.task_id, {}, {}, {}, op_ack);
            }
        }
    });
    if (!serve_until(*link, now_ns() + 30'000'000'000, [&] { return ready; })) {
        fail("the bridge never reported all its executors idle");
    }

    // Tick k of the bridge's heartbeat timer falls due at origin + k * period.
    // Before the burst every request is a tick, and none arrives before its
    // due time: the earliest phase among them is the schedule's (the first
    // request may well be late, behind the start of the executors).
    std::int64_t origin = arrivals.front();
    for (std::int64_t arrival : arrivals) {
        const std::int64_t k = (arrival - arrivals.front() + period_ns / 2) / period_ns;
        origin = std::min(origin, arrival - k * period_ns);
    }
    const std::int64_t first = origin;
    std::int64_t due = first + period_ns;
    while (due - lead_ns <= now_ns() + 10'000'000) due += period_ns;
    serve_for(*link, due - lead_ns - now_ns());

    std::vector<std::uint8_t>& out = link->outbox();
    for (std::int64_t i = 0; i < tasks; ++i) {
        const std::string id = numbered("b", i);
        state.emplace(id, 0);
        append_response(out, id, "bench", "burst", {"bench", phase_text}, op_assign);
    }
    const int watch_pid = watched_pid(args);
    const cpu_snapshot begin(watch_pid);
    running = true;
    link->commit();
    const std::int64_t burst_start = now_ns();
    link->flush();
    const bool finished = serve_until(*link, burst_start + timeout_ns, [&] { return completed == tasks; });
    const std::int64_t burst_end = now_ns();
    // One more period, so the tick after the burst is seen too.
    serve_for(*link, period_ns + 100'000'000);
    const cpu_snapshot end(watch_pid);

    // Every tick due from the burst's start to its end: the first request
    // that arrived after it (less a little clock slack) is its request.
    std::sort(arrivals.begin(), arrivals.end());
    std::int64_t max_delay = 0, ticks = 0, max_gap = 0;
    for (std::int64_t tick = first + period_ns; tick <= burst_end + period_ns; tick += period_ns) {
        if (tick < burst_start) continue;
        const auto next = std::lower_bound(arrivals.begin(), arrivals.end(), tick - 2'000'000);
        const std::int64_t delay = next == arrivals.end() ? now_ns() - tick : *next - tick;
        max_delay = std::max(max_delay, delay);
        ++ticks;
    }
    // The longest the service went without a request while the burst ran.
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        if (arrivals[i] <= burst_start || arrivals[i - 1] >= burst_end) continue;
        max_gap = std::max(max_gap, std::min(arrivals[i], burst_end) - std::max(arrivals[i - 1], burst_start));
    }

    if (args.number("trace", 0) != 0) {
        for (std::int64_t arrival : arrivals) {
            std::fprintf(stderr, "request at %+.3f ms\n", static_cast<double>(arrival - burst_start) / 1e6);
        }
    }

    json_object result;
    result.add("tasks", tasks)
        .add("completed", completed)
        .add("reported", reported)
        .add("dropped", tasks - reported)
        .add("finished", static_cast<std::int64_t>(finished))
        .add("burst_s", static_cast<double>(burst_end - burst_start) / 1e9)
        .add("ticks_checked", ticks)
        .add("max_tick_delay_ms", static_cast<double>(max_delay) / 1e6)
        .add("max_request_gap_ms", static_cast<double>(max_gap) / 1e6)
        .add("max_backlog_count", max_backlog)
        .add("max_execution_count", max_busy)
        .add("requests", static_cast<std::int64_t>(arrivals.size()));
    if (begin.watched >= 0 && end.watched >= 0) {
        result.add("bridge_cpu_s", static_cast<double>(end.watched - begin.watched) / 1e9);
    }
    result.print();
    ::close(listener);
    return 0;
}

// ---------------------------------------------------------------------------
// Idle: keep the call open and answer nothing; count what went each way.
// SIGUSR1 prints the counts so far (the start and end of a measured window);
// SIGTERM prints them and ends.

volatile std::sig_atomic_t report_requested = 0;

int run_idle(const arguments& args) {
    const int listener = listen_on(static_cast<int>(args.number("port", 0)));
    std::signal(SIGTERM, [](int) { stop_requested = 1; });
    std::signal(SIGINT, [](int) { stop_requested = 1; });
    std::signal(SIGUSR1, [](int) { report_requested = 1; });
    std::int64_t requests = 0, statuses = 0;
    auto link = accept_link(listener, 30'000, [&](const request_view& request, std::int64_t) {
        ++requests;
        statuses += static_cast<std::int64_t>(request.statuses.size());
    });
    auto report = [&] {
        json_object out;
        out.add("requests", requests)
            .add("statuses", statuses)
            .add("service_writes", static_cast<std::int64_t>(link->writes()))
            .add("service_reads", static_cast<std::int64_t>(link->reads()));
        out.print();
    };
    while (!stop_requested) {
        if (!link->poll_once(1'000'000'000)) break;
        if (report_requested) {
            report_requested = 0;
            report();
        }
    }
    report();
    ::close(listener);
    return 0;
}

// ---------------------------------------------------------------------------
// Hold: tasks that finish and are acknowledged but not deleted stay in the
// bridge's last-ack wait. In steps, each printed as a JSON line and left on
// SIGUSR1 (so the caller can measure the bridge in between):
//   ready    every executor idle, nothing assigned
//   held     all tasks answered and acknowledged, none deleted
//   deleted  a Delete sent for every task
// Tasks go out in a window, so none waits in the backlog. With --rounds R
// the held and deleted steps repeat R times, with new task ids each time.

volatile std::sig_atomic_t proceed_requested = 0;

int run_hold(const arguments& args) {
    const std::int64_t tasks = args.number("tasks", 10'000);
    const std::int64_t window = args.number("window", 64);
    const std::int64_t rounds = args.number("rounds", 1);
    const std::int64_t timeout_ns = args.number("timeout-s", 120) * 1'000'000'000;
    const int listener = listen_on(static_cast<int>(args.number("port", 0)));
    std::string prefix;
    std::signal(SIGUSR1, [](int) { proceed_requested = 1; });

    bool ready = false, running = false;
    std::int64_t assigned = 0, held = 0;
    std::unordered_set<std::string> finished;  // final status seen (reports repeat)
    std::unique_ptr<service_link> link;
    auto assign_next = [&] {
        append_response(link->outbox(), prefix + std::to_string(assigned++), "bench", "hold", {"bench"}, op_assign);
    };
    link = accept_link(listener, 30'000, [&](const request_view& request, std::int64_t) {
        if (request.has_capacity && request.execution_limit > 0 && request.execution_count == 0) ready = true;
        if (!running) return;
        for (const status_view& status : request.statuses) {
            append_response(link->outbox(), status.task_id, {}, {}, {}, op_ack);
            if (status.phase == final_phase && finished.emplace(status.task_id).second) {
                ++held;
                if (assigned < tasks) assign_next();
            }
        }
    });
    auto step = [&](const char* name) {
        proceed_requested = 0;
        json_object out;
        out.add("step", std::string(name)).add("tasks", tasks).add("held", held);
        out.print();
        serve_until(*link, now_ns() + 3600'000'000'000, [] { return proceed_requested != 0; });
    };

    if (!serve_until(*link, now_ns() + 30'000'000'000, [&] { return ready; })) {
        fail("the bridge never reported all its executors idle");
    }
    step("ready");
    running = true;
    for (std::int64_t round = 0; round < rounds; ++round) {
        held = 0;
        assigned = 0;
        finished.clear();
        prefix = numbered("h", round) + "-";
        while (assigned < std::min(window, tasks)) assign_next();
        link->commit();
        link->flush();
        if (!serve_until(*link, now_ns() + timeout_ns, [&] { return held >= tasks; })) {
            fail("only " + std::to_string(held) + " tasks were answered in time");
        }
        step("held");
        for (std::int64_t i = 0; i < tasks; ++i) {
            append_response(link->outbox(), prefix + std::to_string(i), {}, {}, {}, op_delete);
        }
        link->commit();
        link->flush();
        serve_for(*link, 500'000'000);
        step("deleted");
    }
    ::close(listener);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) fail("usage: bench_service latency|throughput|burst|idle|hold --port P [options]");
    const std::string mode = argv[1];
    const arguments args(argc, argv, 2);
    if (mode == "latency") return run_latency(args);
    if (mode == "throughput") return run_throughput(args);
    if (mode == "burst") return run_burst(args);
    if (mode == "idle") return run_idle(args);
    if (mode == "hold") return run_hold(args);
    fail("unknown mode " + mode);
}
