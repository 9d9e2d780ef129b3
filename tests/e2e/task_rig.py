"""A real velmora-bridge between the fake brenlock service and fake
executors, for the task-runner tests.

    rig = TaskRig(tmp_path, bridge, parallelism=1, backlog=1, grace=3)
    rig.set_executors(mode="never_answer")      # read again at every request
    rig.assign("t1")                            # cmd ["run", "t1"]
    rig.wait_report("t1", 3)
    rig.delete("t1")
    rig.wait_quiet("t1")
    rig.check_pool(backlog_count=0)

The executor on PATH is the fake executor behind a wrapper that ignores every
catchable signal, so an executor that dies from the bridge's hand died of
SIGKILL; `detach` makes the executor process and its connection end apart
(see WRAPPER). Each command names its task (["run", task_id]), so the fake's
log tells which executor ran which task.
"""

from __future__ import annotations

import calendar
import contextlib
import json
import re
import threading
import time
from pathlib import Path
from typing import Optional

import fake_executor
from conftest import DEFAULT_TIMEOUT, free_port, parse_log_line, wait_until
from fake_service import FakeService, pb

TASK = "velmora_bridge::task"
SIGTERM_BIT = 1 << (15 - 1)


def start_line(task_id: str) -> str:
    """The pattern of a runner's start line, capturing executor and backlogged."""
    return (rf' INFO {re.escape(TASK)}: starting task execution task_id="{re.escape(task_id)}" '
            r"executor=(true|false) backlogged=(true|false)$")


def proc_stat(pid: int) -> Optional[tuple[str, int]]:
    """(state, parent pid) of a process, or None when there is none."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[0], int(fields[1])


# Only SIGKILL can end the executor. With a marker for its id, the fake runs
# in a subshell below the process the bridge started, so that the two can
# end apart: with "exit N" that process exits with status N once the fake
# has a request, while the fake keeps the connection open (a process exit
# that is not also an end of stream); with "stay" it outlives the fake (an
# end of the connection without a process exit).
WRAPPER = """#!/bin/sh
trap '' HUP INT QUIT TERM USR1 USR2 ALRM
marker="{markers}/detach-$4"
if [ -f "$marker" ]; then
    ( /usr/bin/python3 "{fake}" "$@"; : ) &
    read -r how status < "$marker"
    if [ "$how" = stay ]; then
        while :; do sleep 1; done
    fi
    until grep -q "\\"event\\": \\"request\\", \\"pid\\": [0-9]*, \\"id\\": \\"$4\\"" "$FAKE_EXECUTOR_LOG" 2>/dev/null
    do sleep 0.05; done
    exit "$status"
fi
exec /usr/bin/python3 "{fake}" "$@"
"""


class TaskRig:
    """One bridge, its fake service and its fake executors. `service_first`
    False starts the service only after every executor has registered, so
    that the first heartbeat already shows them idle whatever the heartbeat
    interval (for tests that use a long one)."""

    def __init__(self, tmp_path: Path, bridge_factory, *, parallelism: int = 1, backlog: int = 5,
                 grace: int = 60, heartbeat: int = 1, report: int = 1, extra=(),
                 service_first: bool = True, detach: Optional[dict] = None, **executor_settings):
        self.parallelism = parallelism
        self.backlog = backlog
        self.log_path = tmp_path / "executors.jsonl"
        self.config_path = tmp_path / "executors.json"
        self.set_executors(**executor_settings)
        impl = tmp_path / "impl"
        impl.mkdir()
        fake = fake_executor.install(impl)
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        wrapper = bin_dir / "velmora-executor"
        self.markers = tmp_path / "markers"
        self.markers.mkdir()
        wrapper.write_text(WRAPPER.format(markers=self.markers, fake=fake))
        for executor_id, how in (detach or {}).items():
            self.detach(executor_id, how)
        wrapper.chmod(0o755)

        port = free_port()
        self.service = FakeService(port) if service_first else None
        self.proc = bridge_factory(
            "-e", f"127.0.0.1:{free_port()}", "-f", f"http://127.0.0.1:{port}",
            "-i", str(heartbeat), "-t", str(report), "-l", str(grace),
            "-p", str(parallelism), "-b", str(backlog), *extra,
            env={"VELMORA_LOG": "debug", "FAKE_EXECUTOR_LOG": str(self.log_path),
                 "FAKE_EXECUTOR_CONFIG": str(self.config_path)},
            path_prefix=[bin_dir],
        )
        if not service_first:
            wait_until(lambda: len(self.records("connected")) == parallelism, "the executors to register")
            self.service = FakeService(port)
        self.stream = self.service.wait_for_stream()
        wait_until(lambda: self.stream.requests and self.stream.requests[-1].capacity.execution_count == 0,
                   "a heartbeat with every executor idle")
        self._quiet_since: dict[str, int] = {}
        self.assigned: set[str] = set()

    def close(self) -> None:
        self.proc.kill()
        self.service.close()

    # ---- steering ----------------------------------------------------------

    def set_executors(self, by_id: Optional[dict] = None, **settings) -> None:
        """The fake executors' settings (see fake_executor), replacing the
        previous ones; `by_id` maps an executor id to its own settings."""
        config = dict(settings)
        if by_id:
            config["by_id"] = {str(k): v for k, v in by_id.items()}
        self.config_path.write_text(json.dumps(config))

    def detach(self, executor_id: int, how: str) -> None:
        """The executor with this id, when started from now on, runs the fake
        below itself (see WRAPPER); `how` is "exit N" or "stay"."""
        (self.markers / f"detach-{executor_id}").write_text(how + "\n")

    def assign(self, task_id: str, cmd=None) -> None:
        self.assigned.add(task_id)
        self.stream.push(pb.HeartbeatResponse(task_id=task_id, namespace="ns", workflow_id=f"wf-{task_id}",
                                              cmd=cmd if cmd is not None else ["run", task_id],
                                              operation=pb.Assign))

    def ack(self, task_id: str) -> None:
        self.stream.push(pb.HeartbeatResponse(task_id=task_id, operation=pb.Ack))

    def delete(self, task_id: str) -> None:
        self.stream.push(pb.HeartbeatResponse(task_id=task_id, operation=pb.Delete))

    @contextlib.contextmanager
    def acking(self, *task_ids: str, every: float = 0.5):
        """Acknowledges the tasks every `every` seconds while the block runs."""
        stop = threading.Event()

        def run():
            while not stop.wait(every):
                for task_id in task_ids:
                    self.ack(task_id)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        try:
            yield
        finally:
            stop.set()
            thread.join()

    # ---- the bridge's log --------------------------------------------------

    def wait_start(self, task_id: str) -> tuple[bool, bool]:
        """(executor, backlogged) of the task's start line."""
        match = self.proc.wait_for_line(start_line(task_id))
        return match.group(1) == "true", match.group(2) == "true"

    def log_matches(self, pattern: str) -> list[str]:
        regex = re.compile(pattern)
        return [line for line in self.proc.lines() if regex.search(line)]

    # ---- heartbeats --------------------------------------------------------

    @property
    def requests(self) -> list:
        return list(self.stream.requests)

    def statuses(self, task_id: Optional[str] = None, since: int = 0) -> list:
        return [s for r in self.requests[since:] for s in r.task_statuses if task_id in (None, s.task_id)]

    def reports(self, task_id: str, since: int = 0) -> list[tuple[int, str]]:
        return [(s.phase, s.reason) for s in self.statuses(task_id, since)]

    def wait_report(self, task_id: str, phase: int, reason: Optional[str] = None, count: int = 1,
                    timeout: float = DEFAULT_TIMEOUT, since: int = 0) -> int:
        """Waits for `count` reports of the task with this phase (and reason);
        returns the index of the request that carried the first of them."""

        def found():
            hits = [i for i, r in enumerate(self.requests) if i >= since
                    for s in r.task_statuses
                    if s.task_id == task_id and s.phase == phase and reason in (None, s.reason)]
            return hits if len(hits) >= count else None

        try:
            return wait_until(found, f"{count} report(s) of {task_id} with phase {phase} reason {reason!r}",
                              timeout)[0]
        except AssertionError as failure:
            raise AssertionError(f"{failure}; its last reports: {self.reports(task_id)[-5:]}") from None

    def wait_capacity(self, what: str, predicate, timeout: float = DEFAULT_TIMEOUT):
        """Waits for a request, arriving from now on, whose capacity satisfies
        the predicate; returns that capacity."""
        start = len(self.requests)

        def found():
            for request in self.requests[start:]:
                if predicate(request.capacity):
                    return request.capacity
            return None

        return wait_until(found, what, timeout)

    def wait_quiet(self, *task_ids: str, window: float = 2.5, min_requests: int = 2,
                   timeout: float = DEFAULT_TIMEOUT) -> None:
        """Waits until a window of `window` seconds in which at least
        `min_requests` requests arrived and none reported these tasks; a
        live runner reports once a second, so it cannot stay that quiet.
        `check_pool` then asserts that they never reported again."""
        deadline = time.monotonic() + timeout
        while True:
            first = len(self.requests)
            time.sleep(window)
            arrived = self.requests[first:]
            if len(arrived) >= min_requests and not any(
                    s.task_id in task_ids for r in arrived for s in r.task_statuses):
                for task_id in task_ids:
                    self._quiet_since[task_id] = first
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"{task_ids} still reported: {[self.reports(t)[-3:] for t in task_ids]}")

    # ---- executors ---------------------------------------------------------

    def records(self, event: Optional[str] = None) -> list[dict]:
        return [r for r in fake_executor.read_records(self.log_path) if event in (None, r["event"])]

    def pid_of(self, executor_id: int) -> int:
        return next(r["pid"] for r in self.records("start") if r["id"] == str(executor_id))

    def tracked_pid(self, executor_id: int) -> int:
        """The pid of the bridge's child for this executor: the fake itself,
        or the wrapper above it (see WRAPPER)."""
        pid = self.pid_of(executor_id)
        while (stat := proc_stat(pid)) is not None and stat[1] != self.proc.pid:
            pid = stat[1]
        assert stat is not None, f"executor {executor_id} is not the bridge's"
        return pid

    def wait_registered(self, executor_id: int) -> int:
        """Waits for the executor with this --id to connect; returns its pid."""
        wait_until(lambda: any(r["id"] == str(executor_id) for r in self.records("connected")),
                   f"executor {executor_id} to register")
        return self.pid_of(executor_id)

    def ran_on(self, task_id: str) -> list[int]:
        """Ids of the executors that received the task's command."""
        return [int(r["id"]) for r in self.records("request") if r["cmd"] == ["run", task_id]]

    def wait_ran_on(self, task_id: str) -> int:
        return wait_until(lambda: self.ran_on(task_id), f"{task_id} to reach an executor")[-1]

    def is_child(self, pid: int) -> bool:
        """The pid is (still) a child of the bridge, reaped or not."""
        stat = proc_stat(pid)
        return stat is not None and stat[1] == self.proc.pid

    def wait_gone(self, pid: int, what: str) -> None:
        wait_until(lambda: not self.is_child(pid), what)

    def live_executor_pids(self) -> list[int]:
        pids = []
        for record in self.records("start"):
            stat = proc_stat(record["pid"])
            if stat is not None and stat[1] == self.proc.pid and stat[0] != "Z":
                pids.append(record["pid"])
        return pids

    def zombie_children(self) -> list[int]:
        zombies = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                stat = proc_stat(int(entry.name))
                if stat is not None and stat == ("Z", self.proc.pid):
                    zombies.append(int(entry.name))
        return zombies

    def ignores_sigterm(self, pid: int) -> bool:
        status = Path(f"/proc/{pid}/status").read_text()
        mask = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
        return bool(mask & SIGTERM_BIT)

    # ---- invariants --------------------------------------------------------

    def check_pool(self, backlog_count: int = 0, fresh: bool = True) -> None:
        """What every way a task ends must leave: `parallelism` executors
        alive, no zombie child, the exact backlog_count in the last
        heartbeat (a new one when `fresh`), no report of a task after it
        went quiet, and no runner or kill failure."""
        wait_until(lambda: len(self.live_executor_pids()) == self.parallelism,
                   f"{self.parallelism} live executors (have {self.live_executor_pids()})")
        wait_until(lambda: not self.zombie_children(), "no zombie children of the bridge")
        if fresh:
            capacity = self.wait_capacity("a new heartbeat", lambda c: True)
        else:
            capacity = self.requests[-1].capacity
        counts = (capacity.backlog_count, capacity.backlog_limit, capacity.execution_limit)
        assert counts == (backlog_count, self.backlog, self.parallelism), f"capacity {counts}"
        for task_id, since in self._quiet_since.items():
            late = self.reports(task_id, since)
            assert late == [], f"{task_id} reported after it ended: {late}"
        # An entry left in the table would answer a Delete with "failed to
        # kill task", its runner being gone; the Ack after them marks the end.
        for task_id in sorted(self.assigned):
            self.delete(task_id)
        self.ack("end-of-check")
        self.proc.wait_for_line(r'sending heartbeat response = HeartbeatResponse \{ task_id: "end-of-check"')
        failures = self.log_matches(r"failed to execute task|failed to kill task")
        assert failures == [], "\n".join(failures)


def log_time(line: str) -> float:
    """Seconds since the epoch of a log line's UTC timestamp."""
    stamp = parse_log_line(line).group("time")
    return calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) + float(stamp[19:-1])


def rig_factory(tmp_path, bridge):
    """The body of a `rig` fixture: yields a function that starts a TaskRig
    (keyword arguments as its constructor's); each is closed at teardown,
    and the bridge fixture kills what is left."""
    made = []

    def start(**options) -> TaskRig:
        made.append(TaskRig(tmp_path, bridge, **options))
        return made[-1]

    yield start
    for each in made:
        each.close()
