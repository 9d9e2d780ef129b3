"""What the service prints: one line per change of a task or a worker, and a
summary table at the end. Every line starts with "devservice:" so that it
stands out among a bridge's log lines in a shared terminal."""

import json
import shlex
import sys

from scheduler import ASSIGNED, ENDED, FAILED, LEFT_BACKLOG, LOST, QUEUED, REGISTERED, RUNNING, SUCCEEDED

PREFIX = "devservice:"

_PHASE_LABELS = {
    REGISTERED: "registered",
    LEFT_BACKLOG: "left backlog",
    SUCCEEDED: "succeeded",
    FAILED: "failed",
}


def short_worker(worker_id: str | None) -> str:
    return worker_id[:8] if worker_id else "-"


def quoted(text: str) -> str:
    return json.dumps(text, ensure_ascii=False)


def phase_label(phase: int) -> str:
    return _PHASE_LABELS.get(phase, "ended")


def result_label(task) -> str:
    if task.state == ENDED:
        return phase_label(task.phase) if task.phase in (SUCCEEDED, FAILED) else f"ended ({task.phase})"
    if task.state == LOST:
        return "lost"
    if task.state == QUEUED:
        return "not assigned"
    return "unfinished"


class Progress:
    def __init__(self, out=None, err=None):
        self._out = out or sys.stdout
        self._err = err or sys.stderr
        self._warned: set = set()
        # Set while the service shuts down: workers leaving then is no news.
        self.closing = False

    def _print(self, text: str, stream=None) -> None:
        stream = stream or self._out
        stream.write(f"{PREFIX} {text}\n")
        stream.flush()

    def _warn_once(self, key, text: str) -> None:
        if key not in self._warned:
            self._warned.add(key)
            self._print(text, self._err)

    # ---- service -----------------------------------------------------------

    def listening(self, address: str, queue_id: str) -> None:
        self._print(f"listening on {address}, serving queue {quoted(queue_id)}")

    def malformed(self, line) -> None:
        self._print(f"{line.origin}: skipped malformed task line: {line.error}", self._err)

    def bad_request(self, who, text: str) -> None:
        name = short_worker(getattr(who, "worker_id", None)) if not isinstance(who, str) else who
        self._warn_once((name, text), f"bad request from {name}: {text}")

    def unknown_task(self, worker, task_id: str) -> None:
        self._print(f"worker {short_worker(worker.worker_id)} reports task {quoted(task_id)}, "
                    "which this service did not assign; ignored", self._err)

    # ---- workers -----------------------------------------------------------

    def worker_joined(self, worker, served: bool) -> None:
        if self.closing:
            return
        note = "" if served else " (a queue this service does not serve)"
        self._print(f"worker {short_worker(worker.worker_id)} connected on queue "
                    f"{quoted(worker.queue_id)}{note}")

    def worker_left(self, worker) -> None:
        if not self.closing:
            self._print(f"worker {short_worker(worker.worker_id)} disconnected")

    # ---- tasks -------------------------------------------------------------

    def queued(self, task) -> None:
        self._print(f"{task.task_id} queued: {shlex.join(task.cmd)}")

    def changed(self, task, now: float) -> None:
        if task.state == ASSIGNED:
            what = "assigned"
        elif task.state in (RUNNING, ENDED):
            what = f"phase={task.phase} ({phase_label(task.phase)})"
        elif task.state == LOST:
            what = "lost"
        else:
            what = task.state
        line = (f"{task.task_id} worker={short_worker(task.worker_id)} {what} "
                f"elapsed={task.elapsed(now):.2f}s")
        if task.reason:
            line += f" reason={quoted(task.reason)}"
        self._print(line)

    def summary(self, tasks, now: float) -> None:
        header = ("TASK", "WORKER", "RESULT", "PHASE", "ELAPSED", "COMMAND", "REASON")
        rows = [header]
        for task in sorted(tasks, key=lambda t: t.number):
            rows.append((task.task_id, short_worker(task.worker_id), result_label(task),
                         "-" if task.phase is None else str(task.phase),
                         f"{task.elapsed(now):.2f}s", shlex.join(task.cmd),
                         quoted(task.reason) if task.reason else ""))
        widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
        self._print("summary")
        for row in rows:
            cells = [cell.ljust(width) for cell, width in zip(row, widths)]
            self._out.write("  " + "  ".join(cells).rstrip() + "\n")
        counts = {}
        for task in tasks:
            label = result_label(task)
            counts[label] = counts.get(label, 0) + 1
        total = sum(counts.values())
        parts = ", ".join(f"{count} {label}" for label, count in sorted(counts.items()))
        self._print(f"{total} task{'s' if total != 1 else ''}" + (f": {parts}" if parts else ""))
        self._out.flush()
