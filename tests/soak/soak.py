#!/usr/bin/python3
"""Soak test: the real velmora-bridge under injected faults for a while,
then a check that it lost nothing and leaked nothing.

The bridge runs with the soak service (soak_service.py, a grpcio process)
and the soak executor (soak_executor.py, first on PATH as velmora-executor).
While tasks flow, the soak kills the service and starts it again at random
moments, kills (or freezes) executor processes at random and connects to
the registration port now and then as if it were an executor; the executors
themselves answer odd phases, huge reasons, garbage, nothing at all, or die;
the service sends duplicate Assigns, unknown operations, Deletes for unknown
tasks, huge commands, more Assigns than there is room for and a message that
does not decode, leaves some tasks unacknowledged, and ends streams.

Then it stops assigning, lets every task settle and checks:
  - every task that ran to an answer or failed had its final status received
    by the service at least once (none lost);
  - the bridge has exactly `parallelism` executor processes, no zombie, and
    no executor outlived its place in the pool;
  - its open file descriptors are back to their starting number and its RSS
    to about its level after the warm-up, also after every executor has
    answered a reason of a megabyte (the memory probe);
  - the last heartbeat reports backlog_count 0, and heartbeats still come.
It prints one line of figures and exits 0 when all checks hold, 1 otherwise.

What "lost" means. A task whose Assign found neither an executor nor a
backlog place is dropped and never reported; a task the service deleted
before its final status, or that the bridge killed or timed out while it ran
(or replaced by a duplicate Assign), has no final status to report. Every other task that got to run ended with
an answer or a failure, and its runner keeps reporting that final status
every report period until the service deletes it or its acknowledgements
stop for longer than the grace period, which is set well above the longest
service outage. So a task counts as run to an end when the bridge logged
"completed task_id" for it, or an executor received it more times than the
bridge stopped it ("task was killed" / "is timed out"); it is lost when the
service never journaled a final status for it.
"""

from __future__ import annotations

import argparse
import collections
import ctypes
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]
PYTHON = "/usr/bin/python3"

START_LINE = re.compile(r'starting task execution task_id="(?P<id>[^"]*)" executor=(?P<executor>\w+) '
                        r'backlogged=(?P<backlogged>\w+)')
COMPLETED_LINE = re.compile(r"completed task_id (?P<id>\S+) in \d+")
KILLED_LINE = re.compile(r'task was killed task_id="(?P<id>[^"]*)"')
RUN_TIMEOUT_LINE = re.compile(r'task_id = "(?P<id>[^"]*)" is timed out')
WARN_OR_ERROR = re.compile(r"^\S+ (?P<level> WARN|ERROR) (?P<target>\S+): (?P<message>.*)$")
# Reason length of the memory probe's answers, one per executor.
PROBE_BYTES = 1 << 20
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:")


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="soak", description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=1.5, help="least time with faults (default 1.5)")
    parser.add_argument("--min-tasks", type=int, default=2000, help="least number of tasks (default 2000)")
    parser.add_argument("--max-minutes", type=float, default=None,
                        help="give up when the tasks have not been assigned by then (default 3 x minutes + 5)")
    parser.add_argument("--parallelism", type=int, default=4)
    parser.add_argument("--backlog", type=int, default=4)
    parser.add_argument("--grace", type=int, default=12, help="last-ack grace period of the bridge, seconds")
    parser.add_argument("--hang-seconds", type=float, default=5.0,
                        help="the service deletes a task without final status after this long")
    parser.add_argument("--seed", default=None)
    parser.add_argument("--bin-dir", default=os.environ.get("VELMORA_BIN_DIR", str(REPO_ROOT / "build" / "bin")))
    parser.add_argument("--rss-tolerance-mb", type=float, default=None,
                        help="allowed RSS growth from the level after the warm-up (default 8, sanitized 48)")
    parser.add_argument("--sanitized", action="store_true",
                        help="the bridge is an AddressSanitizer build: keep its quarantine small")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (logs, journal)")
    parser.add_argument("--verbose", action="store_true")
    return parser.parse_args(argv)


# -- processes -------------------------------------------------------------------

def free_port(taken=()) -> int:
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port not in taken:
            return port


def proc_stat(pid: int):
    """(state, ppid) of a process, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def children_of(parent: int) -> dict[int, str]:
    """pid -> state of every child of `parent`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = proc_stat(int(entry))
        if stat and stat[1] == parent:
            found[int(entry)] = stat[0]
    return found


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def signal_child(parent: int, pid: int, signum: int) -> bool:
    """Signals `pid` only while it is still a child of `parent`: the pidfd
    pins the process, so the check and the signal reach the same one."""
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        stat = proc_stat(pid)
        if not stat or stat[1] != parent or stat[0] == "Z":
            return False
        signal.pidfd_send_signal(pidfd, signum)
        return True
    except OSError:
        return False
    finally:
        os.close(pidfd)


def die_with_the_soak() -> None:
    """Runs in the child before exec: a soak killed from outside (a ctest
    time-out) takes its service and bridge with it, and the bridge's
    executors follow the bridge."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Started:
    """A process the soak started in a session of its own, ended with its
    whole process group."""

    def __init__(self, argv, log_path, env=None, cwd=None, stderr_path=None):
        self.log = open(log_path, "ab")
        self.err = open(stderr_path, "ab") if stderr_path else None
        self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                      stderr=self.err or subprocess.STDOUT, env=env, cwd=cwd,
                                      start_new_session=True, preexec_fn=die_with_the_soak)
        self.pid = self.popen.pid

    def running(self) -> bool:
        return self.popen.poll() is None

    def kill(self) -> None:
        if self.popen.returncode is None:
            # Not reaped yet, so the group id is still this process's.
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.popen.wait()
        self.log.close()
        if self.err:
            self.err.close()


# -- the soak ----------------------------------------------------------------------

class Soak:
    def __init__(self, args, work: Path):
        self.args = args
        self.work = work
        self.rng = random.Random(args.seed)
        self.journal = work / "journal.jsonl"
        self.status_path = work / "service-status.json"
        self.drain = work / "drain"
        self.probe = work / "probe"
        self.executor_log = work / "executors.jsonl"
        self.bridge_log = work / "bridge.log"
        self.bridge_err = work / "bridge.err"
        self.service_port = free_port()
        self.executor_port = free_port({self.service_port})
        self.service = None
        self.bridge = None
        self.service_kills = 0
        self.executor_kills = 0
        self.executor_freezes = 0
        self.stray_connections = 0
        self.strays = []
        self.last_service_start = 0.0
        self.journal_offset = 0
        self.assigned = 0
        self.failures: list[str] = []

    # -- peers --

    def say(self, text: str) -> None:
        if self.args.verbose:
            print(f"soak: {text}", flush=True)

    def start_service(self) -> None:
        argv = [PYTHON, str(HERE / "soak_service.py"), "--port", str(self.service_port),
                "--journal", str(self.journal), "--status", str(self.status_path), "--drain", str(self.drain),
                "--probe", str(self.probe),
                "--seed", str(self.args.seed), "--hang-seconds", str(self.args.hang_seconds)]
        self.service = Started(argv, self.work / "service.log", cwd=self.work)
        self.last_service_start = time.monotonic()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if not self.service.running():
                raise RuntimeError("the soak service exited at start; see service.log")
            try:
                with socket.create_connection(("127.0.0.1", self.service_port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the soak service does not listen")

    def kill_service(self) -> None:
        self.service.kill()
        self.service_kills += 1

    def start_bridge(self) -> None:
        bin_dir = self.work / "bin"
        bin_dir.mkdir()
        executor = bin_dir / "velmora-executor"
        # Linked, not copied: the executor finds its shared modules from its
        # real location.
        executor.symlink_to(HERE / "soak_executor.py")
        env = {k: v for k, v in os.environ.items() if k not in ("VELMORA_LOG", "NO_COLOR")}
        env.update({
            "PATH": f"{bin_dir}{os.pathsep}{env.get('PATH', os.defpath)}",
            "NO_COLOR": "1",
            "VELMORA_LOG": "velmora_bridge=info,velmora_bridge::task=debug",
            "SOAK_EXECUTOR_LOG": str(self.executor_log),
            "SOAK_SEED": str(self.args.seed),
        })
        if self.args.sanitized:
            # The default quarantine keeps 256 MB of freed memory, which
            # would hide any real RSS trend.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
        else:
            # A fixed threshold: freed blocks of 128 kB and more go back to
            # the system at once, so RSS follows what the bridge holds rather
            # than the allocator's history of large messages.
            env["MALLOC_MMAP_THRESHOLD_"] = "131072"
        a = self.args
        argv = [str(Path(a.bin_dir) / "velmora-bridge"),
                "--brenlock-url", f"http://127.0.0.1:{self.service_port}",
                "--executor-registration-addr", f"127.0.0.1:{self.executor_port}",
                "--queue-id", "soak", "--heartbeat-interval-seconds", "1",
                "--task-status-report-interval-seconds", "1", "--last-ack-grace-period-seconds", str(a.grace),
                "--parallelism", str(a.parallelism), "--backlog-length", str(a.backlog)]
        self.bridge = Started(argv, self.bridge_log, env=env, cwd=self.work, stderr_path=self.bridge_err)

    def check_bridge_alive(self) -> None:
        if not self.bridge.running():
            tail = self.bridge_err.read_text(errors="replace")[-4000:]
            raise RuntimeError(f"the bridge exited with status {self.bridge.popen.returncode}\n{tail}")

    def service_status(self):
        try:
            return json.loads(self.status_path.read_text())
        except (OSError, ValueError):
            return None

    def count_assigned(self) -> int:
        with open(self.journal, "rb") as journal:
            journal.seek(self.journal_offset)
            data = journal.read()
        end = data.rfind(b"\n") + 1
        self.journal_offset += end
        self.assigned += data[:end].count(b'"e": "assign"')
        return self.assigned

    def hit_random_executor(self) -> None:
        """Kills an executor, or now and then freezes one (SIGSTOP): a frozen
        executor neither reads nor answers until the bridge kills it."""
        children = [pid for pid, state in children_of(self.bridge.pid).items() if state not in "ZT"]
        if not children:
            return
        if self.rng.random() < 0.1:
            if signal_child(self.bridge.pid, self.rng.choice(children), signal.SIGSTOP):
                self.executor_freezes += 1
        elif signal_child(self.bridge.pid, self.rng.choice(children), signal.SIGKILL):
            self.executor_kills += 1

    # -- phases --

    def wait_until(self, what: str, predicate, timeout: float):
        deadline = time.monotonic() + timeout
        while True:
            self.check_bridge_alive()
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise RuntimeError(f"timed out after {timeout:.0f} s waiting for {what}")
            time.sleep(0.1)

    def settled(self):
        """The bridge is quiet: every executor idle, nothing in the backlog,
        heartbeats without statuses, and no runner left from before the last
        service start (they end by the grace period)."""
        status = self.service_status()
        now = time.time()
        if not status or self.service is None or not self.service.running():
            return None
        execution_count, execution_limit, backlog_count, _ = status["capacity"]
        quiet = (execution_count == 0 and execution_limit == self.args.parallelism and backlog_count == 0
                 and now - status["time"] < 2.5 and now - status["last_status_time"] > 3
                 and time.monotonic() - self.last_service_start > self.args.grace + 3)
        return status if quiet else None

    def run_with_faults(self, until_tasks: int, minutes: float, max_minutes: float, faults: bool) -> None:
        start = time.monotonic()
        next_executor_kill = start + self.rng.uniform(0.3, 2.5)
        next_service_kill = start + self.rng.uniform(5, 20)
        next_stray = start + self.rng.uniform(3, 15)
        try:
            self.wait_for_tasks(start, until_tasks, minutes, max_minutes, faults,
                                next_executor_kill, next_service_kill, next_stray)
        finally:
            self.close_stray_connections()

    def wait_for_tasks(self, start, until_tasks, minutes, max_minutes, faults,
                       next_executor_kill, next_service_kill, next_stray) -> None:
        while True:
            self.check_bridge_alive()
            now = time.monotonic()
            assigned = self.count_assigned()
            if assigned >= until_tasks and now - start >= minutes * 60:
                return
            if now - start > max_minutes * 60:
                raise RuntimeError(f"only {assigned} of {until_tasks} tasks assigned in {max_minutes:g} minutes")
            if not self.service.running():
                raise RuntimeError("the soak service died by itself; see service.log")
            if faults and now >= next_executor_kill:
                self.hit_random_executor()
                next_executor_kill = now + self.rng.uniform(0.3, 2.5)
                if self.rng.random() < 0.3:
                    # Just when the replacement is starting, so that the
                    # stray connection may beat it to the registration port.
                    next_stray = min(next_stray, now + self.rng.uniform(0.01, 0.1))
            if faults and now >= next_stray:
                self.open_stray_connection()
                next_stray = now + self.rng.uniform(3, 15)
            self.close_stray_connections(now)
            if faults and now >= next_service_kill:
                self.kill_service()
                time.sleep(self.rng.uniform(0.1, 3.0))
                self.start_service()
                self.say(f"service restarted ({self.service_kills}), {assigned} tasks so far")
                next_service_kill = time.monotonic() + self.rng.uniform(5, 20)
            time.sleep(0.05)

    def open_stray_connection(self) -> None:
        """Something that is not an executor connects to the registration
        port (a port scan, a health check) and says nothing; the bridge may
        take it for the executor it is starting."""
        try:
            sock = socket.create_connection(("127.0.0.1", self.executor_port), timeout=1)
        except OSError:
            return
        self.strays.append((time.monotonic() + self.rng.uniform(0, 3), sock))
        self.stray_connections += 1

    def close_stray_connections(self, now: float = float("inf")) -> None:
        keep = []
        for close_at, sock in self.strays:
            if now >= close_at:
                sock.close()
            else:
                keep.append((close_at, sock))
        self.strays = keep

    def quiesce(self):
        self.drain.touch()
        timeout = self.args.hang_seconds + self.args.grace + 90
        status = self.wait_until("the bridge to settle", self.settled, timeout)
        self.drain.unlink()
        return status

    def run(self) -> int:
        a = self.args
        self.start_service()
        self.start_bridge()
        # Start: every executor registered and idle.
        self.drain.touch()
        self.wait_until("the executors to register", self.settled_at_start, 60)
        start_fds = open_fds(self.bridge.pid)
        start_rss = rss_kb(self.bridge.pid)
        self.drain.unlink()

        # Warm-up: the first tenth of the tasks, with the executors' own
        # faults only; then the level RSS is held to.
        warm_tasks = max(100, a.min_tasks // 10)
        self.run_with_faults(warm_tasks, 0, 5, faults=False)
        self.quiesce()
        warm_rss = rss_kb(self.bridge.pid)
        self.say(f"warmed up: {self.count_assigned()} tasks, RSS {start_rss} -> {warm_rss} kB")

        max_minutes = a.max_minutes if a.max_minutes is not None else 3 * a.minutes + 5
        self.run_with_faults(a.min_tasks, a.minutes, max_minutes, faults=True)
        self.say(f"faults stopped after {self.count_assigned()} tasks; settling")
        # A frozen executor still idle in the pool would hang the next task
        # it gets until the service deletes it; let it go on.
        for pid, state in children_of(self.bridge.pid).items():
            if state == "T":
                signal_child(self.bridge.pid, pid, signal.SIGCONT)
        self.quiesce()
        self.drain.touch()  # nothing new from here on

        # Memory probe: every executor answers a reason of 1 MiB at once;
        # once those tasks are deleted and the bridge is idle again, none of
        # it may stay behind (an idle executor used to keep its last frame
        # and a copy of its answer).
        probe_before = rss_kb(self.bridge.pid)
        self.probe.write_text(f"{a.parallelism} {PROBE_BYTES}")
        self.wait_until("the service to take the probe", lambda: not self.probe.exists(), 30)
        self.wait_until("the probe's final statuses", self.probe_answered, 60)
        self.wait_until("the bridge to settle after the probe", self.settled, 60)
        probe_delta_kb = rss_kb(self.bridge.pid) - probe_before

        # Processes: exactly the pool, no zombie (dead idle executors are
        # reaped by the next heartbeat's sweep).
        def pool_complete():
            children = children_of(self.bridge.pid)
            return children if len(children) == a.parallelism and "Z" not in children.values() else None
        try:
            children = self.wait_until("the pool to be complete", pool_complete, 20)
        except RuntimeError:
            children = children_of(self.bridge.pid)
        zombies = sum(1 for state in children.values() if state == "Z")
        live_children = len(children) - zombies
        strays = self.stray_executors(set(children))

        def fds_back():
            return open_fds(self.bridge.pid) == start_fds
        try:
            self.wait_until("the file descriptors to settle", fds_back, 10)
        except RuntimeError:
            pass
        fd_delta = open_fds(self.bridge.pid) - start_fds
        end_rss = rss_kb(self.bridge.pid)
        rss_delta_kb = end_rss - warm_rss

        # Still heartbeating: at least two more requests within 3.5 s.
        before = self.service_status()["requests"]
        time.sleep(3.5)
        final_status = self.service_status()
        heartbeats = final_status["requests"] - before
        backlog_count = final_status["capacity"][2]

        figures = self.analyse()
        self.check_bridge_alive()
        sanitizer = [line for line in self.bridge_err.read_text(errors="replace").splitlines()
                     if SANITIZER_REPORT.search(line)]

        leaked = abs(live_children - a.parallelism) + zombies + len(strays)
        faults = (self.service_kills + self.executor_kills + self.executor_freezes + self.stray_connections
                  + figures["executor_faults"] + figures["service_faults"])
        print(f"soak: tasks={figures['tasks']} ran={figures['ran']} finals_received={figures['received']} "
              f"dropped={figures['dropped']} deleted_unfinished={figures['deleted_unfinished']} "
              f"stopped={figures['stopped']} "
              f"faults={faults} (service_kills={self.service_kills} executor_kills={self.executor_kills} "
              f"executor_freezes={self.executor_freezes} stray_connections={self.stray_connections} "
              f"executor_faults={figures['executor_faults']} service_faults={figures['service_faults']}) "
              f"lost={len(figures['lost'])} leaked_processes={leaked} zombies={zombies} "
              f"fd_delta={fd_delta:+d} rss_delta_kb={rss_delta_kb:+d} (start {start_rss} warm {warm_rss} "
              f"end {end_rss}) probe_rss_delta_kb={probe_delta_kb:+d} backlog_count={backlog_count} "
              f"heartbeats_3.5s={heartbeats}", flush=True)

        if figures["lost"]:
            self.failures.append(f"final statuses lost for {len(figures['lost'])} tasks: "
                                 f"{sorted(figures['lost'])[:20]}")
        if leaked:
            self.failures.append(f"processes: {live_children} live executors for parallelism {a.parallelism}, "
                                 f"{zombies} zombies, strays {sorted(strays)}")
        if fd_delta != 0:
            self.failures.append(f"open file descriptors {fd_delta:+d} from the start")
        if rss_delta_kb > a.rss_tolerance_mb * 1024:
            self.failures.append(f"RSS grew by {rss_delta_kb} kB after the warm-up")
        probe_tolerance_kb = a.rss_tolerance_mb * 1024 if a.sanitized else 4096
        if probe_delta_kb > probe_tolerance_kb:
            self.failures.append(f"{probe_delta_kb} kB of the memory probe's {a.parallelism} answers of "
                                 f"{PROBE_BYTES} bytes stayed behind")
        if backlog_count != 0:
            self.failures.append(f"backlog_count {backlog_count} at the end")
        if heartbeats < 2:
            self.failures.append(f"only {heartbeats} heartbeats in 3.5 s at the end")
        if sanitizer:
            self.failures.append("sanitizer reports on the bridge's standard error:\n" + "\n".join(sanitizer[:10]))
        if figures["tasks"] < a.min_tasks:
            self.failures.append(f"only {figures['tasks']} tasks")
        if figures["warnings"]:
            self.say("bridge WARN/ERROR lines: " + ", ".join(f"{count} x {text}"
                                                          for text, count in figures["warnings"].most_common()))
        for failure in self.failures:
            print(f"soak: FAILED: {failure}", file=sys.stderr)
        return 1 if self.failures else 0

    def probe_answered(self) -> bool:
        probes, ended = set(), set()
        for event in self.read_jsonl(self.journal):
            if event.get("e") == "probe":
                probes.add(event["id"])
            elif event.get("e") in ("final", "delete_unfinished"):
                ended.add(event["id"])
        return bool(probes) and probes <= ended

    def settled_at_start(self):
        status = self.service_status()
        if not status:
            return None
        execution_count, execution_limit, _, _ = status["capacity"]
        return execution_count == 0 and execution_limit == self.args.parallelism and time.time() - status["time"] < 2

    def stray_executors(self, children: set[int]) -> set[int]:
        """Soak executors still alive that are not the bridge's children."""
        strays = set()
        for record in self.read_jsonl(self.executor_log):
            pid = record.get("pid")
            if record.get("e") != "start" or pid in children:
                continue
            stat = proc_stat(pid)
            if stat is None or stat[0] == "Z":
                continue
            try:
                cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
            except OSError:
                continue
            if b"velmora-executor" in cmdline:
                strays.add(pid)
        return strays

    @staticmethod
    def read_jsonl(path: Path):
        if not path.exists():
            return
        for line in path.read_text(errors="replace").splitlines():
            try:
                yield json.loads(line)
            except ValueError:
                continue

    def analyse(self) -> dict:
        assigned, finals, deleted_unfinished = set(), set(), set()
        service_faults = 0
        for event in self.read_jsonl(self.journal):
            kind = event.get("e")
            if kind == "assign":
                assigned.add(event["id"])
            elif kind == "final":
                finals.add(event["id"])
            elif kind == "delete_unfinished":
                deleted_unfinished.add(event["id"])
            elif kind == "fault":
                service_faults += 1

        requests = collections.Counter()
        executor_faults = 0
        for record in self.read_jsonl(self.executor_log):
            if record.get("e") == "request":
                requests[record["task"]] += 1
                if record["act"] != "answer":
                    executor_faults += 1

        completed, stopped = collections.Counter(), collections.Counter()
        dropped = set()
        warnings = collections.Counter()
        for line in self.bridge_log.read_text(errors="replace").splitlines():
            if match := COMPLETED_LINE.search(line):
                completed[match["id"]] += 1
            elif match := KILLED_LINE.search(line) or RUN_TIMEOUT_LINE.search(line):
                stopped[match["id"]] += 1
            elif match := START_LINE.search(line):
                if match["executor"] == "false" and match["backlogged"] == "false":
                    dropped.add(match["id"])
            elif match := WARN_OR_ERROR.match(line):
                warnings[re.sub(r'task-\d+|"[^"]*"', "…", match["message"])[:80]] += 1

        ran_to_an_end = {task for task in assigned
                         if max(completed[task], requests[task] - stopped[task]) >= 1}
        expected = ran_to_an_end - deleted_unfinished
        return {
            "tasks": len(assigned),
            "ran": len(ran_to_an_end),
            "received": len(finals & assigned),
            "dropped": len(dropped),
            "deleted_unfinished": len(deleted_unfinished),
            "stopped": sum(stopped.values()),
            "lost": expected - finals,
            "executor_faults": executor_faults,
            "service_faults": service_faults,
            "warnings": warnings,
        }


def main(argv) -> int:
    args = parse_args(argv)
    if args.seed is None:
        args.seed = str(random.randrange(1 << 32))
    args.bin_dir = str(Path(args.bin_dir).resolve())
    if args.rss_tolerance_mb is None:
        # The sanitizer's allocator keeps freed memory in quarantine and
        # caches of its own, so its RSS settles much higher.
        args.rss_tolerance_mb = 48.0 if args.sanitized else 8.0
    bridge = Path(args.bin_dir) / "velmora-bridge"
    if not bridge.is_file():
        print(f"soak: {bridge} is not built (set VELMORA_BIN_DIR or --bin-dir)", file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="velmora-soak."))
    soak = Soak(args, work)
    print(f"soak: seed {args.seed}, at least {args.min_tasks} tasks and {args.minutes:g} minutes with faults, "
          f"parallelism {args.parallelism}, backlog {args.backlog}, work directory {work}", flush=True)

    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    status = 1
    try:
        status = soak.run()
    except RuntimeError as error:
        print(f"soak: FAILED: {error}", file=sys.stderr)
    except KeyboardInterrupt:
        print("soak: interrupted", file=sys.stderr)
        status = 130
    finally:
        for started in (soak.bridge, soak.service):
            if started is not None:
                started.kill()
        if args.keep or status != 0:
            print(f"soak: logs kept in {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
