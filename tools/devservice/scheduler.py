"""The service's bookkeeping: tasks, workers and the instructions sent to them.

Everything here runs on the event loop's thread and does no I/O of its own:
responses go out through each stream's send(), and every change is told to
the progress reporter.
"""

from dataclasses import dataclass, field

REGISTERED = 3
LEFT_BACKLOG = 5
SUCCEEDED = 6
FAILED = 7

MAX_UNKNOWN_REPORTED = 1000

QUEUED = "queued"
ASSIGNED = "assigned"
RUNNING = "running"
ENDED = "ended"
LOST = "lost"


def is_final_phase(phase: int) -> bool:
    # A worker reports 3 and 5 on its own; any other number is what the
    # executor answered, that is, how the task ended.
    return phase not in (REGISTERED, LEFT_BACKLOG)


@dataclass
class Task:
    number: int
    task_id: str
    cmd: list
    origin: str
    state: str = QUEUED
    worker_id: str | None = None
    assigned_at: float | None = None
    last_heard: float | None = None
    ended_at: float | None = None
    phase: int | None = None
    reason: str = ""

    def elapsed(self, now: float) -> float:
        if self.assigned_at is None:
            return 0.0
        end = self.ended_at if self.ended_at is not None else now
        return max(0.0, end - self.assigned_at)

    @property
    def finished(self) -> bool:
        return self.state in (ENDED, LOST)


@dataclass(frozen=True)
class Capacity:
    execution_count: int
    execution_limit: int
    backlog_count: int
    backlog_limit: int

    @property
    def idle(self) -> int:
        return max(0, self.execution_limit - max(0, self.execution_count))

    @property
    def backlog_room(self) -> int:
        return max(0, self.backlog_limit - max(0, self.backlog_count))


@dataclass
class Worker:
    worker_id: str
    queue_id: str = ""
    capacity: Capacity | None = None
    streams: list = field(default_factory=list)   # live streams, latest request last
    # Tasks assigned to this worker that none of its requests has mentioned
    # yet: its latest capacity may have been counted before it took them.
    unconfirmed: set = field(default_factory=set)
    last_assigned_at: float = float("-inf")

    def room(self) -> tuple:
        """(idle executors, backlog places) not yet spoken for."""
        if self.capacity is None:
            return 0, 0
        idle, backlog = self.capacity.idle, self.capacity.backlog_room
        claimed = len(self.unconfirmed)
        return max(0, idle - claimed), max(0, backlog - max(0, claimed - idle))


class Scheduler:
    def __init__(self, pb, progress, clock, queue_id: str, namespace: str,
                 workflow_id: str, lost_after: float):
        self._pb = pb
        self._progress = progress
        self._clock = clock
        self._queue_id = queue_id
        self._namespace = namespace
        self._workflow_id = workflow_id
        self._lost_after = lost_after
        self.tasks: dict = {}
        self._pending: list = []          # task ids waiting for room, oldest first
        self._workers: dict = {}
        self._stream_workers: dict = {}   # stream -> worker id it last spoke for
        self._anonymous: dict = {}        # stream -> name given to a worker without worker_id
        self._anonymous_count = 0
        self._unknown_reported: set = set()

    # ---- tasks -------------------------------------------------------------

    def add_task(self, cmd: list, origin: str) -> Task:
        number = len(self.tasks) + 1
        task = Task(number=number, task_id=f"task-{number}", cmd=list(cmd), origin=origin)
        self.tasks[task.task_id] = task
        self._pending.append(task.task_id)
        self._progress.queued(task)
        self._assign_pending()
        return task

    def all_finished(self) -> bool:
        return all(task.finished for task in self.tasks.values())

    def succeeded(self) -> bool:
        return all(task.state == ENDED and task.phase == SUCCEEDED for task in self.tasks.values())

    # ---- streams -----------------------------------------------------------

    def stream_closed(self, stream) -> None:
        self._anonymous.pop(stream, None)
        self._detach(stream)

    def _detach(self, stream) -> None:
        worker_id = self._stream_workers.pop(stream, None)
        worker = self._workers.get(worker_id)
        if worker is None:
            return
        if stream in worker.streams:
            worker.streams.remove(stream)
        if not worker.streams:
            # Whatever was sent on its streams and not yet confirmed went with
            # them; if it comes back, its first request tells its capacity anew.
            del self._workers[worker_id]
            self._progress.worker_left(worker)

    def handle_request(self, stream, request) -> None:
        worker = self._worker_for(stream, request.worker_id, request.queue_id)
        for status in request.task_statuses:
            self._handle_status(stream, worker, status)
        if request.HasField("capacity"):
            c = request.capacity
            worker.capacity = Capacity(c.execution_count, c.execution_limit,
                                       c.backlog_count, c.backlog_limit)
        else:
            worker.capacity = None
            self._progress.bad_request(worker, "request without capacity; nothing is assigned to it")
        self._assign_pending()

    def _worker_for(self, stream, worker_id: str, queue_id: str) -> Worker:
        if not worker_id:
            # Tell unnamed workers apart by their streams, so that two of them
            # never share one capacity.
            if stream not in self._anonymous:
                self._anonymous_count += 1
                self._anonymous[stream] = f"anonymous-{self._anonymous_count}"
            worker_id = self._anonymous[stream]
        previous = self._stream_workers.get(stream)
        if previous is not None and previous != worker_id:
            self._detach(stream)
        worker = self._workers.get(worker_id)
        if worker is None:
            worker = Worker(worker_id)
            self._workers[worker_id] = worker
        joined = not worker.streams or worker.queue_id != queue_id
        worker.queue_id = queue_id
        if stream in worker.streams:
            worker.streams.remove(stream)
        worker.streams.append(stream)
        self._stream_workers[stream] = worker_id
        if joined:
            self._progress.worker_joined(worker, served=queue_id == self._queue_id)
        return worker

    # ---- statuses ----------------------------------------------------------

    def _handle_status(self, stream, worker: Worker, status) -> None:
        task = self.tasks.get(status.task_id)
        if task is None or task.worker_id is None:
            # Each stray id is told once; a worker sending endless new ones
            # is not followed any further.
            if status.task_id not in self._unknown_reported and len(self._unknown_reported) < MAX_UNKNOWN_REPORTED:
                self._unknown_reported.add(status.task_id)
                self._progress.unknown_task(worker, status.task_id)
            return
        stream.send(self._response(task, self._pb.Ack))
        now = self._clock()
        task.last_heard = now
        self._confirm(task)
        if task.state == ENDED:
            # A repeat of the final status: the Delete may not have arrived
            # yet. Deleting again is harmless for the worker.
            if is_final_phase(status.phase):
                stream.send(self._response(task, self._pb.Delete))
            return
        changed = (task.phase, task.reason, task.state) != (status.phase, status.reason, RUNNING)
        task.phase, task.reason = status.phase, status.reason
        if is_final_phase(status.phase):
            task.state = ENDED
            task.ended_at = now
            stream.send(self._response(task, self._pb.Delete))
        else:
            task.state = RUNNING
            task.ended_at = None
        if changed or task.state == ENDED:
            self._progress.changed(task, now)

    def _confirm(self, task: Task) -> None:
        worker = self._workers.get(task.worker_id)
        if worker is not None:
            worker.unconfirmed.discard(task.task_id)

    # ---- assignment --------------------------------------------------------

    def _assign_pending(self) -> None:
        while self._pending:
            worker = self._choose_worker()
            if worker is None:
                return
            task = self.tasks[self._pending.pop(0)]
            self._assign(task, worker)

    def _choose_worker(self) -> Worker | None:
        """A worker of the served queue with an idle executor, the one with
        the most; failing that, the one with the most backlog room. Ties go to
        the worker assigned to least recently, so work spreads out."""
        candidates = [w for w in self._workers.values()
                      if w.streams and w.queue_id == self._queue_id]
        for slot in (0, 1):
            roomy = [w for w in candidates if w.room()[slot] > 0]
            if roomy:
                return max(roomy, key=lambda w: (w.room()[slot], -w.last_assigned_at))
        return None

    def _assign(self, task: Task, worker: Worker) -> None:
        now = self._clock()
        task.state = ASSIGNED
        task.worker_id = worker.worker_id
        task.assigned_at = now
        task.last_heard = now
        worker.unconfirmed.add(task.task_id)
        worker.last_assigned_at = now
        response = self._response(task, self._pb.Assign)
        response.cmd.extend(task.cmd)
        worker.streams[-1].send(response)
        self._progress.changed(task, now)

    def _response(self, task: Task, operation):
        return self._pb.HeartbeatResponse(task_id=task.task_id, namespace=self._namespace,
                                          workflow_id=self._workflow_id, operation=operation)

    # ---- time-outs ---------------------------------------------------------

    def expire(self) -> float | None:
        """Marks as lost every task not heard of for too long; returns when
        the next task would be lost, or None when none is waiting."""
        now = self._clock()
        next_due = None
        freed = False
        for task in self.tasks.values():
            if task.state not in (ASSIGNED, RUNNING):
                continue
            due = task.last_heard + self._lost_after
            if due <= now:
                task.state = LOST
                task.ended_at = now
                task.reason = f"no status for {self._lost_after:g}s"
                self._confirm(task)
                freed = True
                self._progress.changed(task, now)
            elif next_due is None or due < next_due:
                next_due = due
        if freed:
            self._assign_pending()
        return next_due
