#!/usr/bin/python3
"""The soak's brenlock service: assigns numbered tasks as fast as the
worker's capacity allows, acknowledges running tasks, deletes finished ones,
and misbehaves on purpose (duplicate Assigns, unknown operations, Deletes of
tasks that never existed, tasks it never acknowledges, more Assigns than
there is room for, Assigns with a command of up to a megabyte, a message that
does not decode, streams ended under the worker's feet).

It may be killed at any moment and started again on the same port: what it
must remember (the tasks it assigned, the final statuses it received) is in
an append-only journal, one JSON object per line, written before the action
it records (an Assign) or right after the fact (a status received), and read
back at start. Journal events:
  {"e": "start", "pid"}                         an instance started
  {"e": "assign", "id", "n"}                    an Assign is about to be sent
  {"e": "final", "id", "phase", "reason"}       first final status of a task
                                                received by this instance
  {"e": "delete_unfinished", "id"}              a Delete sent before the task's
                                                final status (it hung)
  {"e": "probe", "id"}                          the task is one of the memory
                                                probe's (soak.py)
  {"e": "fault", "kind"}                        a fault injected here ("id"
                                                too for "unacknowledged")

Besides the journal it keeps a small status file (rewritten whole after each
request) with the latest capacity, for the soak to watch the worker.
A phase other than 3 and 5 is a final status.
"""

import argparse
import asyncio
import json
import os
import random
import sys
import time
from pathlib import Path

import grpc
import grpc.aio

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools" / "devservice"))
import brenlock_classes  # noqa: E402

SERVICE = "brenlock.Brenlock"
METHOD = "Heartbeat"
RUNNING_PHASES = (3, 5)
ASSIGN, DELETE = 1, 2
UNKNOWN_OPERATIONS = [3, 4, 99, -1, 2147483647]
# Assigns sent this recently are not yet in the capacity a request reports.
IN_FLIGHT_SECONDS = 0.3


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="soak_service")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--journal", required=True)
    parser.add_argument("--status", required=True)
    parser.add_argument("--drain", required=True, help="while this file exists, assign nothing and inject nothing")
    parser.add_argument("--probe", required=True,
                        help="when this file appears, holding 'COUNT BYTES', assign COUNT tasks whose executors "
                             "answer reasons of BYTES bytes, then remove the file")
    parser.add_argument("--seed", default="0")
    parser.add_argument("--hang-seconds", type=float, default=5.0,
                        help="delete a task that has no final status this long after its Assign")
    parser.add_argument("--fault-rate", type=float, default=1.0, help="scale of every fault probability")
    return parser.parse_args(argv)


class Task:
    __slots__ = ("assigned_at", "stream", "final", "deleted")

    def __init__(self, assigned_at, stream):
        self.assigned_at = assigned_at
        self.stream = stream
        self.final = False
        self.deleted = False


class Stream:
    def __init__(self, index):
        self.index = index
        self.queue = asyncio.Queue()
        self.ended = False
        self.last_sent = b""

    def send(self, response) -> None:
        self.send_raw(response.SerializeToString())

    def send_raw(self, data: bytes) -> None:
        self.last_sent = data
        if not self.ended:
            self.queue.put_nowait(data)

    def end(self, code, details) -> None:
        if not self.ended:
            self.ended = True
            self.queue.put_nowait((code, details))


class SoakService:
    def __init__(self, args, pb):
        self.args = args
        self.pb = pb
        self.rng = random.Random(f"{args.seed}-{os.getpid()}")
        self.tasks = {}
        self.open = {}  # tasks neither final nor deleted
        self.recent = []  # (time, stream) of the latest Assigns
        self.finals = set()
        self.ignored = set()
        self.next_number = 0
        self.stream_count = 0
        self.requests = 0
        self.last_status_time = 0.0
        self._replay()
        self._journal = os.open(args.journal, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.journal({"e": "start", "pid": os.getpid()})

    # -- journal -----------------------------------------------------------------

    def _replay(self) -> None:
        path = Path(self.args.journal)
        if not path.exists():
            return
        for line in path.read_text().splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event["e"] == "assign":
                self.next_number = max(self.next_number, event["n"] + 1)
                self.tasks[event["id"]] = Task(0.0, None)
            elif event["e"] == "final":
                self.finals.add(event["id"])
            elif event["e"] == "delete_unfinished" and event["id"] in self.tasks:
                self.tasks[event["id"]].deleted = True
            elif event["e"] == "fault" and event["kind"] == "unacknowledged":
                self.ignored.add(event["id"])
        # Tasks still open count from this start: one that has not ended
        # hang_seconds from now is deleted like any other.
        now = time.monotonic()
        for task_id, task in self.tasks.items():
            task.final = task_id in self.finals
            if not task.final and not task.deleted and task_id not in self.ignored:
                task.assigned_at = now
                self.open[task_id] = task

    def journal(self, event: dict) -> None:
        os.write(self._journal, (json.dumps(event) + "\n").encode())

    def fault(self, kind: str) -> None:
        self.journal({"e": "fault", "kind": kind})

    def chance(self, probability: float) -> bool:
        return self.rng.random() < probability * self.args.fault_rate

    # -- requests ----------------------------------------------------------------

    def on_request(self, stream: Stream, request) -> None:
        now = time.monotonic()
        self.requests += 1
        if request.task_statuses:
            self.last_status_time = time.time()
        for status in request.task_statuses:
            self._on_status(stream, status)
        self._write_status(request)
        draining = os.path.exists(self.args.drain)
        self._delete_hung(stream, now)
        self._probe(stream, now)
        if draining:
            return
        self._assign(stream, request.capacity, now)
        self._misbehave(stream)

    def _on_status(self, stream: Stream, status) -> None:
        task = self.tasks.get(status.task_id)
        ignored = status.task_id in self.ignored
        if status.phase in RUNNING_PHASES:
            if not ignored:
                stream.send(self.pb.HeartbeatResponse(task_id=status.task_id, operation=0))
            return
        if status.task_id not in self.finals:
            self.finals.add(status.task_id)
            self.journal({"e": "final", "id": status.task_id, "phase": status.phase, "reason": status.reason})
        if task is not None:
            task.final = True
            self.open.pop(status.task_id, None)
        if not ignored:
            stream.send(self.pb.HeartbeatResponse(task_id=status.task_id, operation=DELETE))

    def _delete_hung(self, stream: Stream, now: float) -> None:
        hung = [task_id for task_id, task in self.open.items() if now - task.assigned_at >= self.args.hang_seconds]
        for task_id in hung:
            self.open.pop(task_id).deleted = True
            self.journal({"e": "delete_unfinished", "id": task_id})
            stream.send(self.pb.HeartbeatResponse(task_id=task_id, operation=DELETE))

    def _probe(self, stream: Stream, now: float) -> None:
        try:
            count, size = map(int, Path(self.args.probe).read_text().split())
        except (OSError, ValueError):
            return
        for _ in range(count):
            task_id = self._send_assign(stream, now, ["--reason-bytes", str(size)])
            self.journal({"e": "probe", "id": task_id})
        os.unlink(self.args.probe)

    def _send_assign(self, stream: Stream, now: float, extra_args) -> str:
        number = self.next_number
        self.next_number += 1
        task_id = f"task-{number}"
        task = Task(now, stream)
        self.tasks[task_id] = task
        self.open[task_id] = task
        self.recent.append((now, stream))
        self.journal({"e": "assign", "id": task_id, "n": number})
        assign = self.pb.HeartbeatResponse(task_id=task_id, namespace="soak", workflow_id=f"wf-{number % 7}",
                                           cmd=["soak-task", task_id, *extra_args], operation=ASSIGN)
        stream.send(assign)
        return task_id

    def _assign(self, stream: Stream, capacity, now: float) -> None:
        free = (capacity.execution_limit - capacity.execution_count) + (capacity.backlog_limit - capacity.backlog_count)
        self.recent = [(at, to) for at, to in self.recent if now - at < IN_FLIGHT_SECONDS]
        in_flight = sum(1 for _, to in self.recent if to is stream)
        room = free - in_flight
        if self.chance(0.03):
            room = max(room, 0) + self.rng.randint(1, 3)
            self.fault("over_assign")
        for _ in range(max(room, 0)):
            extra_args = []
            if self.chance(0.01):
                self.fault("large_assign")
                extra_args.append("a" * self.rng.randrange(100_000, 1_000_000))
            task_id = self._send_assign(stream, now, extra_args)
            if self.chance(0.015):
                # Never acknowledged nor deleted: the bridge gives it up when
                # its grace period runs out, wherever the task then is.
                self.ignored.add(task_id)
                self.open.pop(task_id)
                self.journal({"e": "fault", "kind": "unacknowledged", "id": task_id})
            if self.chance(0.03):
                self.fault("duplicate_assign")
                stream.send_raw(stream.last_sent)

    def _misbehave(self, stream: Stream) -> None:
        if self.chance(0.03):
            self.fault("unknown_operation")
            task_id = f"task-{self.rng.randrange(max(self.next_number, 1))}"
            stream.send(self.pb.HeartbeatResponse(task_id=task_id, operation=self.rng.choice(UNKNOWN_OPERATIONS)))
        if self.chance(0.03):
            self.fault("unknown_delete")
            stream.send(self.pb.HeartbeatResponse(task_id=f"ghost-{self.rng.randrange(1 << 30)}", operation=DELETE))
        if self.chance(0.002):
            # Not a HeartbeatResponse: the field-1 string runs past the end.
            self.fault("malformed_response")
            stream.send_raw(b"\x0a\x05ab")
        if self.chance(0.003):
            self.fault("stream_ended")
            if self.rng.random() < 0.5:
                stream.end(grpc.StatusCode.UNAVAILABLE, "soak: stream ended by the service")
            else:
                stream.end(grpc.StatusCode.OK, "")

    def _write_status(self, request) -> None:
        capacity = request.capacity
        status = {
            "pid": os.getpid(),
            "time": time.time(),
            "requests": self.requests,
            "streams": self.stream_count,
            "capacity": [capacity.execution_count, capacity.execution_limit,
                         capacity.backlog_count, capacity.backlog_limit],
            "last_status_time": self.last_status_time,
        }
        temporary = self.args.status + ".tmp"
        Path(temporary).write_text(json.dumps(status))
        os.replace(temporary, self.args.status)

    # -- the call ----------------------------------------------------------------

    async def heartbeat(self, request_iterator, context):
        stream = Stream(self.stream_count)
        self.stream_count += 1
        reader = asyncio.create_task(self._read(stream, request_iterator))
        try:
            while True:
                item = await stream.queue.get()
                if isinstance(item, tuple):
                    code, details = item
                    if code != grpc.StatusCode.OK:
                        context.set_code(code)
                        context.set_details(details)
                    return
                yield item
        finally:
            stream.ended = True
            reader.cancel()

    async def _read(self, stream: Stream, request_iterator) -> None:
        try:
            async for raw in request_iterator:
                self.on_request(stream, self.pb.HeartbeatRequest.FromString(raw))
        except (asyncio.CancelledError, grpc.aio.AioRpcError):
            pass
        stream.end(grpc.StatusCode.OK, "")


async def serve(args) -> None:
    pb = brenlock_classes.load()
    service = SoakService(args, pb)
    # Statuses with reasons of megabytes make requests far above grpc's
    # default limit of 4 MB.
    server = grpc.aio.server(options=[("grpc.so_reuseport", 0), ("grpc.max_receive_message_length", 256 << 20)])
    handler = grpc.stream_stream_rpc_method_handler(service.heartbeat)
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, {METHOD: handler}),))
    # The previous instance's port may take a moment to be free again.
    for attempt in range(100):
        try:
            if server.add_insecure_port(f"127.0.0.1:{args.port}") != 0:
                break
        except RuntimeError:
            pass
        await asyncio.sleep(0.1)
    else:
        raise SystemExit(f"soak service: cannot listen on port {args.port}")
    await server.start()
    await server.wait_for_termination()


def main(argv) -> int:
    asyncio.run(serve(parse_args(argv)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
