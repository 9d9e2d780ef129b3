#!/usr/bin/python3
"""A local brenlock service for trying out and developing against the bridge.

It serves the Heartbeat call to any number of workers, hands them the tasks
read from a file and from standard input (one command line per line, quoted
the way a shell quotes), acknowledges their statuses, deletes finished tasks
and prints the progress of every task.

Exit status: 0 when every task ended in phase 6, 1 otherwise, 2 when the
service could not start.
"""

import argparse
import asyncio
import errno
import os
import signal
import stat
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import brenlock_classes  # noqa: E402
from heartbeat_server import HeartbeatServer  # noqa: E402
from progress import Progress  # noqa: E402
from scheduler import Scheduler  # noqa: E402
from task_lines import read_task_lines  # noqa: E402

DEFAULT_ADDRESS = "127.0.0.1:15605"


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="devservice",
        description="Local brenlock service: assigns the tasks of TASK_FILE "
                    "(and of standard input) to the workers that connect.")
    parser.add_argument("task_file", nargs="?", metavar="TASK_FILE",
                        help="file of command lines, one task per line; '-' or none: standard input only")
    parser.add_argument("--listen", default=DEFAULT_ADDRESS, metavar="HOST:PORT",
                        help=f"address to serve on; port 0 picks a free one (default {DEFAULT_ADDRESS})")
    parser.add_argument("--queue", default="foo",
                        help="queue whose workers get the tasks (default foo)")
    parser.add_argument("--namespace", default="velmora-dev", help="namespace of every task")
    parser.add_argument("--workflow-id", default="demo", help="workflow id of every task")
    parser.add_argument("--lost-after", type=float, default=30.0, metavar="SECONDS",
                        help="show a task as lost when no status has come for it for this long (default 30)")
    parser.add_argument("--summary", metavar="FILE",
                        help="write the final summary table to FILE instead of standard output")
    parser.add_argument("--exit-when-done", action="store_true",
                        help="exit once the task file is read and every task has ended or is lost")
    args = parser.parse_args(argv)
    if args.lost_after <= 0:
        parser.error("--lost-after must be positive")
    return args


class Service:
    def __init__(self, args, pb):
        self._args = args
        self._loop = asyncio.get_running_loop()
        self._wake = asyncio.Event()
        self._stop = False
        self._file_done = False
        self.progress = Progress()
        self.scheduler = Scheduler(pb, self.progress, time.monotonic, args.queue,
                                   args.namespace, args.workflow_id, args.lost_after)
        self.server = HeartbeatServer(pb, self.scheduler, self.progress, self._wake.set)

    def _from_reader_thread(self, function, *args):
        self._loop.call_soon_threadsafe(function, *args)

    def _take_line(self, line) -> None:
        if line.error is not None:
            self.progress.malformed(line)
        elif line.cmd:
            self.scheduler.add_task(line.cmd, line.origin)
        self._wake.set()

    def _source_ended(self, is_task_file: bool) -> None:
        if is_task_file:
            self._file_done = True
        self._wake.set()

    def _open_task_file(self) -> int | None:
        """The task file's descriptor, None when the tasks come from standard
        input only; raises OSError when the file cannot be read."""
        task_file = self._args.task_file
        if not task_file or task_file == "-":
            return None
        fd = os.open(task_file, os.O_RDONLY | os.O_CLOEXEC)
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            os.close(fd)
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        return fd

    def _start_sources(self, task_fd: int | None) -> None:
        sources = []
        if task_fd is not None:
            sources.append((task_fd, self._args.task_file, True))
        if _stdin_readable():
            sources.append((0, "stdin", task_fd is None))
        elif task_fd is None:
            self._file_done = True
        for fd, name, is_task_file in sources:
            read_task_lines(
                fd, name,
                lambda line: self._from_reader_thread(self._take_line, line),
                lambda flag=is_task_file: self._from_reader_thread(self._source_ended, flag))

    def request_stop(self) -> None:
        self._stop = True
        self._wake.set()

    def _done(self) -> bool:
        return self._args.exit_when_done and self._file_done and self.scheduler.all_finished()

    async def run(self) -> int:
        for signum in (signal.SIGINT, signal.SIGTERM):
            self._loop.add_signal_handler(signum, self.request_stop)
        try:
            task_fd = self._open_task_file()
        except OSError as error:
            print(f"devservice: cannot read {self._args.task_file}: {error.strerror}", file=sys.stderr)
            return 2
        try:
            port = self.server.bind(self._args.listen)
        except RuntimeError:
            print(f"devservice: cannot listen on {self._args.listen}: address in use or invalid",
                  file=sys.stderr)
            return 2
        await self.server.start()
        host = self._args.listen.rsplit(":", 1)[0]
        self.progress.listening(f"{host}:{port}", self._args.queue)
        self._start_sources(task_fd)
        while not self._stop and not self._done():
            due = self.scheduler.expire()
            if self._done():
                break
            timeout = None if due is None else max(0.0, due - time.monotonic()) + 0.01
            try:
                await asyncio.wait_for(self._wake.wait(), timeout)
            except asyncio.TimeoutError:
                pass
            self._wake.clear()
        # The summary goes out before the server stops, so that whoever waits
        # for it can stop the workers before they see the service go away.
        self._write_summary(time.monotonic())
        self.progress.closing = True
        await self.server.stop(grace=1.0)
        return 0 if self.scheduler.succeeded() else 1

    def _write_summary(self, now: float) -> None:
        tasks = self.scheduler.tasks.values()
        if not self._args.summary:
            self.progress.summary(tasks, now)
            return
        try:
            # Not blocking on the open: a named pipe that nobody reads any
            # more must not hold the service up.
            fd = os.open(self._args.summary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NONBLOCK, 0o644)
            os.set_blocking(fd, True)
            with open(fd, "w", encoding="utf-8") as out:
                Progress(out=out).summary(tasks, now)
        except OSError as error:
            print(f"devservice: cannot write {self._args.summary}: {error.strerror}", file=sys.stderr)
            self.progress.summary(tasks, now)


def _stdin_readable() -> bool:
    """Whether standard input can be read without stopping the process: a
    process in the background of a terminal would be stopped by SIGTTIN."""
    try:
        if not os.isatty(0):
            os.fstat(0)
            return True
        return os.tcgetpgrp(0) == os.getpgrp()
    except OSError:
        return False


async def _main(args) -> int:
    try:
        pb = brenlock_classes.load()
    except brenlock_classes.ClassesUnavailable as error:
        print(f"devservice: {error}", file=sys.stderr)
        return 2
    return await Service(args, pb).run()


def main(argv=None) -> int:
    return asyncio.run(_main(parse_args(argv)))


if __name__ == "__main__":
    sys.exit(main())
