"""The local brenlock service (tools/devservice) against scripted workers.

A FakeWorker is a plain grpc client of the Heartbeat call: the test decides
every HeartbeatRequest it sends (capacity, statuses, even garbage) and checks
the Assign, Ack and Delete responses that come back.
"""

import queue
import re
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import grpc
import pytest

from conftest import wait_until

REPO_ROOT = Path(__file__).resolve().parents[2]
DEVSERVICE = REPO_ROOT / "tools" / "devservice" / "devservice.py"
sys.path.insert(0, str(DEVSERVICE.parent))

import brenlock_classes  # noqa: E402

pb = brenlock_classes.load()

DEADLINE = 20.0
ACK, ASSIGN, DELETE = pb.Ack, pb.Assign, pb.Delete
PROGRESS_LINE = re.compile(r"^devservice: (task-\d+) worker=(\S+) (.*?) elapsed=([\d.]+)s(?: reason=(.*))?$")


class OutputCollector:
    """Collects the lines of a pipe on a thread, so that a test can wait for one."""

    def __init__(self, pipe):
        self.lines: list = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self._thread.start()

    def _run(self, pipe):
        for line in iter(pipe.readline, ""):
            with self._lock:
                self.lines.append(line.rstrip("\n"))
        pipe.close()

    def snapshot(self) -> list:
        with self._lock:
            return list(self.lines)

    def wait_for(self, pattern: str, deadline: float = DEADLINE) -> re.Match:
        regex = re.compile(pattern)

        def found():
            return next((m for m in map(regex.search, self.snapshot()) if m), None)
        return wait_until(found, f"a line matching {pattern!r}", deadline)

    def join(self, timeout: float = DEADLINE) -> None:
        self._thread.join(timeout)


class DevService:
    """The service as a child process on a free port."""

    def __init__(self, tmp_path: Path, tasks: str | bytes | None, *options: str):
        command = ["/usr/bin/python3", str(DEVSERVICE)]
        if tasks is not None:
            task_file = tmp_path / "tasks.txt"
            if isinstance(tasks, bytes):
                task_file.write_bytes(tasks)
            else:
                task_file.write_text(tasks)
            command.append(str(task_file))
        command += ["--listen", "127.0.0.1:0", *options]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.out = OutputCollector(self.process.stdout)
        self.err = OutputCollector(self.process.stderr)
        try:
            match = self.out.wait_for(r"listening on [\d.]+:(\d+)")
        except AssertionError:
            self.stop()
            raise AssertionError(f"service did not start: {self.err.snapshot()}")
        self.port = int(match.group(1))

    def add_task(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close_stdin(self) -> None:
        self.process.stdin.close()

    def progress(self, task_id: str) -> list:
        """(worker, what, elapsed, reason) of every progress line of a task."""
        return [(m.group(2), m.group(3), float(m.group(4)), m.group(5))
                for m in map(PROGRESS_LINE.match, self.out.snapshot()) if m and m.group(1) == task_id]

    def wait_exit(self, deadline: float = DEADLINE) -> int:
        code = self.process.wait(deadline)
        self.out.join()
        self.err.join()
        return code

    def summary_rows(self) -> dict:
        """Rows of the final table, by task id: (worker, result, phase)."""
        lines = self.out.snapshot()
        start = lines.index("devservice: summary")
        rows = {}
        for line in lines[start + 2:]:
            if not line.startswith("  "):
                break
            cells = re.split(r"\s{2,}", line.strip())
            rows[cells[0]] = (cells[1], cells[2], cells[3])
        return rows

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(DEADLINE)


@pytest.fixture
def start_service(tmp_path):
    services = []

    def start(tasks, *options):
        service = DevService(tmp_path, tasks, *options)
        services.append(service)
        return service
    yield start
    for service in services:
        service.stop()


class FakeWorker:
    """A worker whose every request is written by the test."""

    def __init__(self, port: int, queue_id: str = "foo", worker_id: str | None = None):
        self.worker_id = str(uuid.uuid4()) if worker_id is None else worker_id
        self.queue_id = queue_id
        self.responses: list = []
        self.ended = False
        self._lock = threading.Lock()
        self._requests: queue.Queue = queue.Queue()
        self._channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        heartbeat = self._channel.stream_stream("/brenlock.Brenlock/Heartbeat")
        self._call = heartbeat(iter(self._requests.get, None))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        try:
            for raw in self._call:
                with self._lock:
                    self.responses.append(pb.HeartbeatResponse.FromString(raw))
        except grpc.RpcError:
            pass
        finally:
            self.ended = True

    def send(self, capacity=(0, 1, 0, 0), statuses=()):
        """statuses: (task_id, phase, reason) triples."""
        request = pb.HeartbeatRequest(worker_id=self.worker_id, queue_id=self.queue_id)
        if capacity is not None:
            request.capacity.CopyFrom(pb.Capacity(execution_count=capacity[0], execution_limit=capacity[1],
                                                  backlog_count=capacity[2], backlog_limit=capacity[3]))
        for task_id, phase, reason in statuses:
            request.task_statuses.add(task_id=task_id, namespace="velmora-dev", workflow_id="demo",
                                      phase=phase, reason=reason)
        self.send_raw(request.SerializeToString())

    def send_raw(self, data: bytes):
        self._requests.put(data)

    def received(self, operation=None, task_id=None) -> list:
        with self._lock:
            return [r for r in self.responses
                    if (operation is None or r.operation == operation)
                    and (task_id is None or r.task_id == task_id)]

    def assigned_ids(self) -> list:
        return [r.task_id for r in self.received(ASSIGN)]

    def wait_for(self, operation, task_id=None, count=1) -> list:
        return wait_until(lambda: (lambda found: found if len(found) >= count else None)(
            self.received(operation, task_id)), f"{count} x operation {operation} for {task_id}")

    def settle(self, capacity, task_id: str, phase: int):
        """Sends one more status of an assigned task and waits for its Ack.
        Responses keep their order on the stream, so once this Ack is here,
        everything the service answered to the earlier requests is here too."""
        acks = len(self.received(ACK, task_id))
        self.send(capacity, [(task_id, phase, "")])
        self.wait_for(ACK, task_id, acks + 1)

    def close(self):
        self._requests.put(None)
        self._call.cancel()
        self._channel.close()
        self._reader.join(DEADLINE)


@pytest.fixture
def workers():
    made = []

    def make(*args, **kwargs):
        worker = FakeWorker(*args, **kwargs)
        made.append(worker)
        return worker
    yield make
    for worker in made:
        worker.close()


def task_lines(count: int) -> str:
    return "".join(f"echo task {n}\n" for n in range(1, count + 1))


# ---- assignment within the room a worker reports ---------------------------------

def test_assignments_stay_within_reported_room(start_service, workers):
    service = start_service(task_lines(6))
    worker = workers(service.port)

    # Two idle executors and one backlog place: three tasks, no more.
    worker.send((0, 2, 0, 1))
    wait_until(lambda: len(worker.assigned_ids()) == 3, "three assignments")
    # The same capacity again, before the worker has shown it took the three:
    # they may not be counted in it yet, so nothing more is sent.
    worker.send((0, 2, 0, 1))
    worker.settle((2, 2, 1, 1), "task-1", 3)
    assert worker.assigned_ids() == ["task-1", "task-2", "task-3"]

    # All three reported and one backlog place free again: exactly one more.
    worker.send((2, 2, 0, 1), [("task-2", 3, ""), ("task-3", 3, "")])
    worker.settle((2, 2, 1, 1), "task-2", 3)
    assert worker.assigned_ids() == ["task-1", "task-2", "task-3", "task-4"]

    # A finished task frees an executor.
    worker.send((1, 2, 1, 1), [("task-1", 6, ""), ("task-4", 3, "")])
    worker.wait_for(DELETE, "task-1")
    worker.settle((2, 2, 1, 1), "task-4", 5)
    assert worker.assigned_ids() == ["task-1", "task-2", "task-3", "task-4", "task-5"]
    # Every assignment carries the task's command and the fixed identity.
    first = worker.received(ASSIGN, "task-1")[0]
    assert list(first.cmd) == ["echo", "task", "1"]
    assert (first.namespace, first.workflow_id) == ("velmora-dev", "demo")


def test_idle_executors_first_then_backlog_room_across_workers(start_service, workers):
    service = start_service(task_lines(5))
    backlog_only = workers(service.port)
    backlog_only.send((1, 1, 0, 3))          # its executor busy, three backlog places
    wait_until(lambda: len(backlog_only.assigned_ids()) == 3, "the backlog filled while it is alone")
    idle = workers(service.port)
    idle.send((0, 2, 0, 0))                  # two idle executors, no backlog
    wait_until(lambda: len(idle.assigned_ids()) == 2, "the idle worker's two")
    other_queue = workers(service.port, queue_id="bar")
    other_queue.send((0, 8, 0, 8))

    # Both report their tasks and keep one place free: an idle executor on
    # one, a backlog place on the other.
    idle_capacity, backlog_capacity = (1, 2, 0, 0), (1, 1, 2, 3)
    idle.send(idle_capacity, [(task_id, 3, "") for task_id in idle.assigned_ids()])
    backlog_only.send(backlog_capacity, [(task_id, 3, "") for task_id in backlog_only.assigned_ids()])
    idle.settle(idle_capacity, "task-4", 3)
    backlog_only.settle(backlog_capacity, "task-1", 3)
    assert (len(idle.assigned_ids()), len(backlog_only.assigned_ids())) == (2, 3)

    # A new task goes to the idle executor, the next one to the backlog place,
    # and a third waits: nobody has room for it.
    service.add_task("echo six")
    idle.wait_for(ASSIGN, "task-6")
    service.add_task("echo seven")
    backlog_only.wait_for(ASSIGN, "task-7")
    service.add_task("echo eight")
    other_queue.send((0, 8, 0, 8))
    idle.settle((2, 2, 0, 0), "task-6", 3)
    backlog_only.settle((1, 1, 3, 3), "task-7", 3)
    assert idle.assigned_ids() == ["task-4", "task-5", "task-6"]
    assert backlog_only.assigned_ids() == ["task-1", "task-2", "task-3", "task-7"]
    assert other_queue.received() == []
    assert service.progress("task-8") == []


# ---- acknowledgements, deletions, summary and exit status -------------------------

@pytest.mark.parametrize("final_phases, expected_status", [
    ({"task-1": (6, ""), "task-2": (6, "")}, 0),
    ({"task-1": (6, ""), "task-2": (7, "process completed with exit status: 'exit status: 3'")}, 1),
    ({"task-1": (4, "odd executor"), "task-2": (6, "")}, 1),
])
def test_statuses_are_acked_finished_tasks_deleted(start_service, workers, final_phases, expected_status):
    service = start_service(task_lines(2), "--exit-when-done")
    service.close_stdin()
    worker = workers(service.port)
    worker.send((0, 2, 0, 0))
    wait_until(lambda: len(worker.assigned_ids()) == 2, "both assigned")

    worker.send((2, 2, 0, 0), [("task-1", 3, ""), ("task-2", 3, ""), ("task-1", 3, "")])
    worker.wait_for(ACK, "task-1", 2)
    worker.wait_for(ACK, "task-2", 1)
    assert worker.received(DELETE) == []

    worker.send((0, 2, 0, 0), [(task_id, phase, reason) for task_id, (phase, reason) in final_phases.items()])
    for task_id in final_phases:
        worker.wait_for(DELETE, task_id)
    assert service.wait_exit() == expected_status
    # Every status was acknowledged: two plus the final one for task-1, one plus the final one for task-2.
    assert len(worker.received(ACK, "task-1")) == 3
    assert len(worker.received(ACK, "task-2")) == 2

    rows = service.summary_rows()
    short = worker.worker_id[:8]
    for task_id, (phase, reason) in final_phases.items():
        worker_cell, result, phase_cell = rows[task_id]
        assert (worker_cell, phase_cell) == (short, str(phase))
        assert result == {6: "succeeded", 7: "failed"}.get(phase, f"ended ({phase})")
        last = service.progress(task_id)[-1]
        assert last[0] == short and last[1].startswith(f"phase={phase} ")
        assert (last[3] or "") == (f'"{reason}"' if reason else "")
    # One line per change: assigned, phase 3 (the repeated 3 adds none), final.
    phase, _ = final_phases["task-1"]
    label = {6: "succeeded", 7: "failed"}.get(phase, "ended")
    assert [what for _, what, _, _ in service.progress("task-1")] == [
        "assigned", "phase=3 (registered)", f"phase={phase} ({label})"]


def test_tasks_from_stdin_and_exit_when_stdin_ends(start_service, workers):
    service = start_service(None, "--exit-when-done")
    worker = workers(service.port)
    worker.send((0, 1, 0, 0))
    service.add_task("printf '%s\\n' 'two words' \"and more\"  # trailing comment")
    assigned = worker.wait_for(ASSIGN, "task-1")[0]
    assert list(assigned.cmd) == ["printf", "%s\\n", "two words", "and more"]
    worker.send((0, 1, 0, 0), [("task-1", 6, "")])
    worker.wait_for(DELETE, "task-1")
    time.sleep(0.2)
    assert service.process.poll() is None, "stdin is still open: more tasks may come"
    service.close_stdin()
    assert service.wait_exit() == 0


def test_malformed_task_lines_are_reported_and_skipped(start_service, workers):
    long_word = "x" * 20000      # spans several reads of the task file
    tasks = (b"echo first\n"
             b"echo \"unterminated\n"
             b"# a comment\n"
             b"\n"
             b"   \n"
             b"echo trailing backslash \\\n"
             b"sh -c 'exit 3'\r\n"
             b"echo " + long_word.encode() + b"\n"
             b"echo " + b"y" * 70000 + b"\n"
             b"echo \xff\xfe\n"
             b"echo last")               # no line end at the end of the file
    service = start_service(tasks)
    worker = workers(service.port)
    worker.send((0, 8, 0, 0))
    wait_until(lambda: len(worker.assigned_ids()) == 4, "the four good lines")
    worker.settle((4, 8, 0, 0), "task-1", 3)
    assert [list(r.cmd) for r in worker.received(ASSIGN)] == [
        ["echo", "first"], ["sh", "-c", "exit 3"], ["echo", long_word], ["echo", "last"]]
    errors = [e for e in service.err.snapshot() if "malformed" in e]
    expected = [r"tasks\.txt:2: .*No closing quotation", r"tasks\.txt:6: .*No escaped character",
                r"tasks\.txt:9: .*longer than 65536 bytes", r"tasks\.txt:10: .*not valid UTF-8"]
    assert len(errors) == len(expected)
    for error, pattern in zip(errors, expected):
        assert re.search(pattern, error), error


# ---- lost tasks ----------------------------------------------------------------------

def test_tasks_of_a_vanished_or_silent_worker_are_lost(start_service, workers):
    service = start_service(task_lines(3), "--lost-after", "1", "--exit-when-done")
    service.close_stdin()
    vanishing = workers(service.port)
    vanishing.send((0, 1, 0, 0))
    vanishing.wait_for(ASSIGN, "task-1")
    vanishing.send((1, 1, 0, 0), [("task-1", 3, "")])
    vanishing.wait_for(ACK, "task-1")
    vanishing.close()

    silent = workers(service.port)
    silent.send((0, 1, 0, 0))
    silent.wait_for(ASSIGN, "task-2")      # never reported: the worker dropped it

    # Once task-2 is lost, the silent worker's room is free again.
    silent.wait_for(ASSIGN, "task-3")
    silent.send((0, 1, 0, 0), [("task-3", 6, "")])
    assert service.wait_exit() == 1
    rows = service.summary_rows()
    assert rows["task-1"][1] == "lost"
    assert rows["task-2"][1] == "lost"
    assert rows["task-3"][1] == "succeeded"
    worker, what, elapsed, reason = service.progress("task-1")[-1]
    assert what == "lost" and elapsed >= 1.0 and reason == '"no status for 1s"'


# ---- bad requests ----------------------------------------------------------------------

def test_bad_requests_do_not_stop_the_service(start_service, workers):
    service = start_service(task_lines(2))
    rogue = workers(service.port)
    rogue.send_raw(b"\xff\xff\xff\xff")                     # not a HeartbeatRequest
    rogue.send_raw(b"\x22\x05\x0a\x01")                     # truncated status
    rogue.send(capacity=None)                               # no capacity: no room
    rogue.send((-5, 0, 7, -3), [("task-99", 3, ""), ("", 6, "")])  # nonsense counters, unknown tasks
    rogue.send((2**31 - 1, -2**31, 0, 0))
    nameless = workers(service.port, worker_id="")
    nameless.send((0, 1, 0, 0))
    nameless.wait_for(ASSIGN, "task-1")

    # The same stream keeps working for a request that makes sense.
    rogue.send((0, 1, 0, 0))
    rogue.wait_for(ASSIGN, "task-2")
    assert rogue.received(ASSIGN, "task-1") == [] and not rogue.ended
    assert len(rogue.received()) == 1                       # nothing acked for unknown tasks
    assert service.process.poll() is None
    errors = "\n".join(service.err.snapshot())
    assert "undecodable HeartbeatRequest" in errors
    assert "task-99" in errors
    assert "Traceback" not in errors
