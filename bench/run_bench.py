#!/usr/bin/python3
"""Runs every benchmark of the bridge against its floor and prints one table.

Called by scripts/bench after a Release build; it can also be run directly:

    /usr/bin/python3 bench/run_bench.py --bin-dir build-bench/bin [options]

Each figure is measured next to a floor taken in the same run on the same
machine, and the table shows their ratio: these machines are shared and noisy,
so a ratio or a median means more than any single absolute time.

Benchmarks (all by default; --only picks some, comma-separated):
  helpers   the benchmark helpers alone: the service against a stand-in agent
            that does no work, and the executor against the CPU floor program
  latency   dispatch latency, bridge and byte-relay floor interleaved task by task
  cpu       bridge CPU per task at parallelism 64, against the system-call floor
  burst     10,000 Assigns in one write, with a heartbeat tick due inside it
  idle      footprint of an idle bridge: peak RSS, CPU time and wake-ups
  memory    memory per task held in the last-ack wait, and the heap once they
            are deleted (the heap through gdb and malloc_stats; skipped
            without gdb)
  codec     the Heartbeat codec's Google Benchmark (encode against memcpy)
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ALL = ["helpers", "latency", "cpu", "burst", "idle", "memory", "codec"]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------
# Processes and /proc


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid: int) -> list[int]:
    found = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def proc_cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def proc_runtime_ns(pid: int) -> int:
    """CPU time of every thread, in nanoseconds (scheduler accounting)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def proc_switches(pid: int) -> tuple[int, int]:
    """Voluntary and involuntary context switches, summed over threads."""
    voluntary = involuntary = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary += int(line.split()[1])
        except OSError:
            pass
    return voluntary, involuntary


def proc_status_kib(pid: int, key: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def cmdline(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class Runner:
    """Starts the programs of one benchmark and always ends them."""

    def __init__(self, bin_dir: Path, scratch: Path, verbose: bool):
        self.bin_dir = bin_dir.resolve()
        self.scratch = scratch
        self.verbose = verbose
        self.processes: list[subprocess.Popen] = []
        # The bridge starts executors through PATH: ours answer at once.
        self.path_dir = scratch / "path"
        self.path_dir.mkdir(exist_ok=True)
        link = self.path_dir / "velmora-executor"
        if not link.exists():
            link.symlink_to(self.bin_dir / "bench_executor")

    def start(self, name: str, *args: str, stdout=subprocess.DEVNULL, stderr=None, group: bool = False,
              env=None, stdin=subprocess.DEVNULL):
        command = [str(self.bin_dir / name), *map(str, args)]
        if self.verbose:
            print("  $", " ".join(command), file=sys.stderr)
        process = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=stderr, start_new_session=group,
                                   env=env)
        self.processes.append(process)
        return process

    def start_bridge(self, service_port: int, *options: str):
        executor_port = free_port()
        env = dict(os.environ)
        env["PATH"] = f"{self.path_dir}:{env.get('PATH', '')}"
        env.pop("VELMORA_LOG", None)  # the default filter: errors only
        log = open(self.scratch / "bridge.log", "ab")
        errors = open(self.scratch / "bridge.err", "ab")
        bridge = self.start(
            "velmora-bridge",
            "--brenlock-url", f"http://127.0.0.1:{service_port}",
            "--executor-registration-addr", f"127.0.0.1:{executor_port}",
            *options,
            stdout=log, stderr=errors, group=True, env=env,
        )
        log.close()
        errors.close()
        return bridge

    def stop_all(self) -> None:
        for process in reversed(self.processes):
            if process.poll() is not None:
                continue
            children = children_of(process.pid)
            try:
                # Bridges run in their own group with their executors.
                if os.getpgid(process.pid) == process.pid:
                    os.killpg(process.pid, signal.SIGKILL)
                else:
                    process.kill()
            except ProcessLookupError:
                pass
            process.wait()
            for child in children:
                if "bench_executor" in cmdline(child) or "velmora-executor" in cmdline(child):
                    try:
                        os.kill(child, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        self.processes.clear()


def write_pid(path: Path, pid: int) -> None:
    """Written whole or not at all: the service may be reading it already."""
    partial = path.with_suffix(".partial")
    partial.write_text(str(pid))
    partial.rename(path)


def service_result(process: subprocess.Popen, timeout: float) -> dict:
    out, _ = process.communicate(timeout=timeout)
    if process.returncode != 0:
        raise RuntimeError(f"bench_service failed with status {process.returncode}")
    return json.loads(out.decode().strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Benchmarks


def run_floor(run: Runner, tasks: int, parallelism: int) -> dict:
    floor = subprocess.run(
        [str(run.bin_dir / "bench_floor"), "--executor", str(run.bin_dir / "bench_executor"),
         "--tasks", str(tasks), "--parallelism", str(parallelism)],
        check=True, capture_output=True, timeout=600,
    )
    return json.loads(floor.stdout.decode().strip().splitlines()[-1])


def bench_helpers(run: Runner, opts) -> dict:
    # The executor alone: driven by the floor program, 64 of them.
    executor_alone = run_floor(run, opts.cpu_tasks, 64)

    # The service alone: against an agent that does no work.
    port = free_port()
    service = run.start("bench_service", "throughput", "--port", port, "--tasks", opts.cpu_tasks,
                        "--window", opts.cpu_window, stdout=subprocess.PIPE)
    time.sleep(0.2)
    run.start("bench_stand_in", "--url", f"http://127.0.0.1:{port}", "--parallelism", 64)
    service_alone = service_result(service, timeout=600)
    run.stop_all()
    return {"executor_alone": executor_alone, "service_alone": service_alone}


def latency_run(run: Runner, opts, gap_us: int) -> dict:
    port, floor_port, relay_port = free_port(), free_port(), free_port()
    service = run.start("bench_service", "latency", "--port", port, "--floor-port", floor_port,
                        "--tasks", opts.latency_tasks, "--warmup", opts.latency_warmup,
                        "--gap-us", gap_us, stdout=subprocess.PIPE)
    time.sleep(0.2)
    # One executor on each side: the same receiver, used the same way.
    run.start_bridge(port, "--parallelism", opts.latency_parallelism, "--heartbeat-interval-seconds", 1)
    run.start("bench_relay", "--service", f"127.0.0.1:{floor_port}", "--listen", relay_port)
    time.sleep(0.1)
    run.start("bench_executor", "--executor-registration-addr", f"127.0.0.1:{relay_port}", "--id", 1)
    result = service_result(service, timeout=1800)
    run.stop_all()
    return result


def bench_latency(run: Runner, opts) -> dict:
    results = {"back_to_back": latency_run(run, opts, 0)}
    if opts.latency_idle_gap_us > 0:
        results["after_idle"] = latency_run(run, opts, opts.latency_idle_gap_us)
    return results


def bridge_throughput(run: Runner, opts) -> dict:
    port = free_port()
    # The service starts first, so the bridge's first connection attempt
    # succeeds; it learns the bridge's pid from a file before it measures.
    pid_file = run.scratch / "bridge.pid"
    service = run.start("bench_service", "throughput", "--port", port, "--tasks", opts.cpu_tasks,
                        "--window", opts.cpu_window, "--watch-pid-file", pid_file, stdout=subprocess.PIPE)
    time.sleep(0.2)
    bridge = run.start_bridge(port, "--parallelism", 64, "--backlog-length", opts.cpu_window,
                              "--heartbeat-interval-seconds", 1)
    write_pid(pid_file, bridge.pid)
    result = service_result(service, timeout=1800)
    result["bridge_peak_rss_kib"] = proc_status_kib(bridge.pid, "VmHWM")
    run.stop_all()
    pid_file.unlink()
    return result


def bench_cpu(run: Runner, opts) -> dict:
    # Floor and bridge take turns, and each figure is the median of its
    # runs: the machine's load changes from one second to the next.
    floors, bridges = [], []
    for _ in range(opts.cpu_runs):
        floors.append(run_floor(run, opts.cpu_tasks, 64))
        bridges.append(bridge_throughput(run, opts))
    return {
        "floor_cpu_per_task_us": statistics.median(r["cpu_per_task_us"] for r in floors),
        "bridge_cpu_per_task_us": statistics.median(r["bridge_cpu_per_task_us"] for r in bridges),
        "bridge_tasks_per_s": statistics.median(r["tasks_per_s"] for r in bridges),
        "floor_runs": floors,
        "bridge_runs": bridges,
    }


def burst_run(run: Runner, opts, phase: int) -> dict:
    port = free_port()
    pid_file = run.scratch / "bridge.pid"
    service = run.start("bench_service", "burst", "--port", port, "--tasks", opts.burst_tasks,
                        "--interval-s", 1, "--answer-phase", phase,
                        "--watch-pid-file", pid_file, stdout=subprocess.PIPE)
    time.sleep(0.2)
    bridge = run.start_bridge(port, "--parallelism", 64, "--backlog-length", opts.burst_tasks,
                              "--heartbeat-interval-seconds", 1)
    write_pid(pid_file, bridge.pid)
    result = service_result(service, timeout=1800)
    result["bridge_peak_rss_kib"] = proc_status_kib(bridge.pid, "VmHWM")
    run.stop_all()
    pid_file.unlink()
    return result


def bench_burst(run: Runner, opts) -> dict:
    # Executors answering phase 6 make every answer trigger a request at
    # once, as finished tasks do. Answering phase 4 triggers nothing, so
    # every request is a timer tick and each tick's delay is exact.
    return {"triggering": burst_run(run, opts, 6), "ticks_only": burst_run(run, opts, 4)}


def bench_idle(run: Runner, opts) -> dict:
    port = free_port()
    service = run.start("bench_service", "idle", "--port", port, stdout=subprocess.PIPE)
    time.sleep(0.2)
    bridge = run.start_bridge(port, "--parallelism", 4, "--heartbeat-interval-seconds", 10)
    # Settled: every executor started and registered, the first request sent.
    deadline = time.monotonic() + 30
    while len(children_of(bridge.pid)) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(2.0)
    pid = bridge.pid

    def snapshot() -> dict:
        # The service prints its counts on SIGUSR1.
        service.send_signal(signal.SIGUSR1)
        counts = json.loads(service.stdout.readline())
        return {
            "time": time.monotonic(),
            "runtime_ns": proc_runtime_ns(pid),
            "cpu_s": proc_cpu_seconds(pid),
            "switches": proc_switches(pid),
            "service": counts,
        }

    start = snapshot()
    time.sleep(opts.idle_seconds)
    end = snapshot()
    peak_rss = proc_status_kib(pid, "VmHWM")
    rss = proc_status_kib(pid, "VmRSS")
    service.send_signal(signal.SIGTERM)
    service.communicate(timeout=30)
    run.stop_all()

    seconds = end["time"] - start["time"]
    voluntary = end["switches"][0] - start["switches"][0]
    involuntary = end["switches"][1] - start["switches"][1]
    return {
        "seconds": seconds,
        "peak_rss_kib": peak_rss,
        "rss_kib": rss,
        "cpu_ms": (end["runtime_ns"] - start["runtime_ns"]) / 1e6,
        "cpu_ms_ticks": (end["cpu_s"] - start["cpu_s"]) * 1000,
        # A wake-up is a sleep that ended: a voluntary switch. Involuntary
        # ones are preemptions by other programs while the bridge ran.
        "wakeups": voluntary,
        "involuntary_switches": involuntary,
        # One tick every 10 s; what the service sent could wake it too.
        "timer_ticks": round(seconds / 10),
        "requests": end["service"]["requests"] - start["service"]["requests"],
        "service_writes": end["service"]["service_writes"] - start["service"]["service_writes"],
    }


def heap_in_use(run: Runner, pid: int):
    """Bytes of the bridge's heap in use, from glibc's malloc_stats() called
    in the process through gdb (it prints to the bridge's standard error).
    None when gdb is missing or may not attach."""
    gdb = shutil.which("gdb")
    if not gdb:
        return None
    errors = run.scratch / "bridge.err"
    seen = errors.stat().st_size
    subprocess.run([gdb, "-nx", "-batch", "-p", str(pid), "-ex", "call (void)malloc_stats()"],
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    with open(errors, "rb") as f:
        f.seek(seen)
        text = f.read().decode(errors="replace")
    found = re.findall(r"Total \(incl\. mmap\):\s*system bytes\s*=\s*\d+\s*in use bytes\s*=\s*(\d+)", text)
    return int(found[-1]) if found else None


def bench_memory(run: Runner, opts) -> dict:
    port = free_port()
    service = run.start("bench_service", "hold", "--port", port, "--tasks", opts.memory_tasks, "--window", 64,
                        "--rounds", 2, stdout=subprocess.PIPE)
    time.sleep(0.2)
    bridge = run.start_bridge(port, "--parallelism", 64, "--backlog-length", 64, "--heartbeat-interval-seconds", 1)

    def step(expected: str, settle_below=None) -> dict:
        line = json.loads(service.stdout.readline() or "{}")
        if line.get("step") != expected:
            raise RuntimeError(f"the hold service did not reach step {expected}: {line}")
        time.sleep(0.5)
        heap = heap_in_use(run, bridge.pid)
        # Runners end as their Deletes arrive: give the heap a moment.
        for _ in range(10):
            if heap is None or settle_below is None or heap <= settle_below:
                break
            time.sleep(0.5)
            heap = heap_in_use(run, bridge.pid)
        service.send_signal(signal.SIGUSR1)
        return {"rss_kib": proc_status_kib(bridge.pid, "VmRSS"), "heap_bytes": heap}

    ready = step("ready")
    rounds = []
    for _ in range(2):
        held = step("held")
        floor = ready["heap_bytes"] + 64 * 1024 if ready["heap_bytes"] is not None else None
        rounds.append({"held": held, "deleted": step("deleted", settle_below=floor)})
    service.communicate(timeout=30)
    run.stop_all()
    tasks = opts.memory_tasks
    first = rounds[0]
    heap_known = ready["heap_bytes"] is not None and first["held"]["heap_bytes"] is not None
    return {
        "tasks": tasks,
        "ready": ready,
        "rounds": rounds,
        "rss_per_task_kib": (first["held"]["rss_kib"] - ready["rss_kib"]) / tasks,
        "heap_per_task_bytes": (first["held"]["heap_bytes"] - ready["heap_bytes"]) / tasks if heap_known else None,
    }


def bench_codec(run: Runner, opts) -> dict:
    output = subprocess.run(
        [str(run.bin_dir / "codec_bench"), "--benchmark_format=json",
         f"--benchmark_min_time={opts.codec_min_time}"],
        check=True, capture_output=True, timeout=600,
    )
    report = json.loads(output.stdout)
    # CPU time, not wall time: a shared machine preempts the benchmark.
    return {b["name"]: {"cpu_time_ns": b["cpu_time"], "real_time_ns": b["real_time"],
                        "message_bytes": b.get("message_bytes")}
            for b in report["benchmarks"]}


# ---------------------------------------------------------------------------
# The table


def figure(name, bridge, floor, unit, target_ratio=None, target_abs=None, met=None, note=""):
    ratio = bridge / floor if (floor not in (None, 0) and bridge is not None) else None
    if met is None:
        if target_ratio is not None and ratio is not None:
            met = ratio <= target_ratio
        elif target_abs is not None and bridge is not None:
            met = bridge <= target_abs
    if target_ratio is not None:
        target = f"<= {target_ratio:g}x"
    elif target_abs is not None:
        target = f"<= {target_abs:g} {unit}"
    else:
        target = note or "-"
    return {"figure": name, "bridge": bridge, "floor": floor, "unit": unit, "ratio": ratio,
            "target": target, "met": met}


def build_figures(results: dict) -> list[dict]:
    rows = []
    for variant, label in (("back_to_back", "back to back"), ("after_idle", "after 1 ms idle")):
        latency = results.get("latency", {}).get(variant)
        if not latency:
            continue
        if variant == "after_idle":
            label = f"after {latency['gap_us'] / 1000:g} ms idle"
        for leg, what in (("to_executor", "Assign -> executor reads it"),
                          ("from_executor", "executor answers -> service reads it")):
            b, f = latency[f"bridge_{leg}_us"], latency[f"floor_{leg}_us"]
            rows.append(figure(f"latency {label}: {what}, median", b["median"], f["median"], "us",
                               target_ratio=1.5))
            rows.append(figure(f"latency {label}: {what}, p99", b["p99"], f["p99"], "us", target_ratio=3))
    cpu, helpers = results.get("cpu"), results.get("helpers")
    if cpu:
        rows.append(figure(f"CPU per task, parallelism 64 (median of {len(cpu['bridge_runs'])} runs)",
                           cpu["bridge_cpu_per_task_us"], cpu["floor_cpu_per_task_us"], "us", target_ratio=3))
    burst = results.get("burst")
    if burst:
        for variant, label in (("triggering", "answers 6"), ("ticks_only", "answers 4")):
            b = burst[variant]
            complete = b["completed"] == b["tasks"] and b["dropped"] == 0
            rows.append(figure(f"burst ({label}): tasks completed of {b['tasks']:,}", b["completed"], None,
                               "tasks", met=complete, note="all, none dropped"))
        rows.append(figure("burst (answers 4): worst heartbeat tick delay", burst["ticks_only"]["max_tick_delay_ms"],
                           None, "ms", target_abs=100))
        rows.append(figure("burst (answers 6): longest time without a request",
                           burst["triggering"]["max_request_gap_ms"], None, "ms", target_abs=100))
    idle = results.get("idle")
    if idle:
        rows.append(figure("idle: peak RSS", idle["peak_rss_kib"] / 1024, None, "MiB", target_abs=8))
        rows.append(figure(f"idle: CPU time over {idle['seconds']:.0f} s", idle["cpu_ms"], None, "ms",
                           target_abs=20))
        expected = idle["timer_ticks"] + idle["service_writes"]
        rows.append(figure(f"idle: wake-ups over {idle['seconds']:.0f} s (floor: ticks + messages in)",
                           idle["wakeups"], expected, "", met=idle["wakeups"] <= expected + 2,
                           note="<= floor + 2"))
    memory = results.get("memory")
    if memory:
        rows.append(figure(f"memory: RSS growth per task held in last-ack wait ({memory['tasks']:,} tasks)",
                           memory["rss_per_task_kib"], None, "KiB", target_abs=2))
        if memory["heap_per_task_bytes"] is not None:
            rows.append(figure("memory: heap in use per task held", memory["heap_per_task_bytes"] / 1024, None,
                               "KiB", note="(information)"))
            idle_heap = memory["ready"]["heap_bytes"] / 1024
            first, second = (r["deleted"]["heap_bytes"] / 1024 for r in memory["rounds"])
            rows.append(figure("memory: heap in use once deleted (floor: before)", first, idle_heap, "KiB",
                               met=first <= idle_heap + 64, note="<= floor + 64 KiB"))
            rows.append(figure("memory: heap once deleted, second round (floor: first)", second, first, "KiB",
                               met=second <= first + 64, note="<= floor + 64 KiB"))
    codec = results.get("codec")
    if codec:
        encode = codec.get("encode_request/10000")
        memcpy = codec.get("memcpy_baseline/10000")
        if encode and memcpy:
            rows.append(figure("codec: encode request, 10,000 statuses", encode["cpu_time_ns"] / 1000,
                               memcpy["cpu_time_ns"] / 1000, "us", target_ratio=3))
        decode = codec.get("decode_assign")
        memcpy_assign = codec.get("memcpy_assign_baseline")
        if decode and memcpy_assign:
            rows.append(figure("codec: decode a typical Assign", decode["cpu_time_ns"] / 1000,
                               memcpy_assign["cpu_time_ns"] / 1000, "us", note="(information)"))
    if helpers:
        service = helpers["service_alone"]
        executor = helpers["executor_alone"]
        rows.append(figure("helper: service alone, CPU per task", service["service_cpu_per_task_us"], None, "us",
                           note="(information)"))
        rows.append(figure("helper: service alone, tasks per second", service["tasks_per_s"], None, "/s",
                           note="> bridge's"))
        rows.append(figure("helper: executor alone, CPU per task", executor["executor_cpu_per_task_us"], None,
                           "us", note="(information)"))
        if cpu:
            rows[-2]["met"] = service["tasks_per_s"] > cpu["bridge_tasks_per_s"]
    if cpu:
        rows.append(figure("bridge: tasks per second, parallelism 64", cpu["bridge_tasks_per_s"], None, "/s",
                           note="(information)"))
    return rows


def number(value) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        if abs(value) >= 1000:
            return f"{value:,.0f}"
        if abs(value) >= 100:
            return f"{value:.0f}"
        if abs(value) >= 10:
            return f"{value:.1f}"
        return f"{value:.2f}"
    return f"{value:,}"


def table(rows: list[dict]) -> str:
    header = ["figure", "bridge", "floor", "ratio", "target", "met"]
    lines = [header]
    for r in rows:
        unit = f" {r['unit']}" if r["unit"] else ""
        lines.append([
            r["figure"],
            number(r["bridge"]) + (unit if r["bridge"] is not None else ""),
            number(r["floor"]) + (unit if r["floor"] is not None else ""),
            f"{r['ratio']:.2f}x" if r["ratio"] is not None else "-",
            r["target"],
            {True: "yes", False: "NO", None: "-"}[r["met"]],
        ])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    out = []
    for index, line in enumerate(lines):
        out.append("| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(line)) + " |")
        if index == 0:
            out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(out)


def machine() -> dict:
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpu": model,
        "cpus": os.cpu_count(),
        "kernel": platform.release(),
        "load_average": os.getloadavg(),
        "date": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", type=Path, required=True)
    parser.add_argument("--json", type=Path, help="where to write the results (default <bin-dir>/../bench-results.json)")
    parser.add_argument("--only", default=",".join(ALL), help="benchmarks to run, comma-separated")
    parser.add_argument("--latency-tasks", type=int, default=10_000)
    parser.add_argument("--latency-warmup", type=int, default=200)
    parser.add_argument("--latency-idle-gap-us", type=int, default=1000,
                        help="idle time before each task in the second latency run (0: no second run)")
    parser.add_argument("--latency-parallelism", type=int, default=1)
    parser.add_argument("--cpu-tasks", type=int, default=100_000)
    parser.add_argument("--cpu-window", type=int, default=64)
    parser.add_argument("--cpu-runs", type=int, default=3, help="floor and bridge runs, taking turns")
    parser.add_argument("--burst-tasks", type=int, default=10_000)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--memory-tasks", type=int, default=10_000)
    parser.add_argument("--codec-min-time", type=float, default=0.2)
    parser.add_argument("--quick", action="store_true",
                        help="smaller sizes for a first look: 2,000 latency, 20,000 CPU (one run), 2,000 burst "
                             "and memory tasks, no latency run after idle, 20 s idle")
    parser.add_argument("--verbose", action="store_true")
    opts = parser.parse_args()
    if opts.quick:
        opts.latency_tasks, opts.cpu_tasks, opts.burst_tasks, opts.idle_seconds = 2_000, 20_000, 2_000, 20
        opts.memory_tasks, opts.cpu_runs, opts.latency_idle_gap_us = 2_000, 1, 0
    chosen = [name for name in opts.only.split(",") if name]
    for name in chosen:
        if name not in ALL:
            parser.error(f"unknown benchmark {name}; choose from {', '.join(ALL)}")
    json_path = opts.json or opts.bin_dir.parent / "bench-results.json"

    results: dict = {}
    with tempfile.TemporaryDirectory(prefix="velmora-bench.") as scratch:
        run = Runner(opts.bin_dir, Path(scratch), opts.verbose)
        try:
            for name in ALL:
                if name not in chosen:
                    continue
                print(f"bench: {name} ...", file=sys.stderr, flush=True)
                started = time.monotonic()
                try:
                    results[name] = globals()[f"bench_{name}"](run, opts)
                except Exception:
                    log = Path(scratch) / "bridge.log"
                    if log.exists() and log.stat().st_size:
                        print("bench: the bridge's log ends with:", file=sys.stderr)
                        print(log.read_text(errors="replace")[-3000:], file=sys.stderr)
                    raise
                print(f"bench: {name} done in {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)
        finally:
            run.stop_all()

    rows = build_figures(results)
    report = {"machine": machine(), "figures": rows, "results": results}
    json_path.write_text(json.dumps(report, indent=2) + "\n")
    info = report["machine"]
    print()
    print(f"{info['cpu']}, {info['cpus']} CPUs, Linux {info['kernel']}, "
          f"load {info['load_average'][0]:.2f} at the end, {info['date']}")
    print(table(rows))
    print(f"\nresults: {json_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
