"""Shared harness of the end-to-end tests: where the built programs are, free
loopback ports, and BridgeProcess, which runs the real velmora-bridge in its
own process group and always ends that group at teardown.

Use the `bridge` fixture to start one:

    def test_something(bridge):
        proc = bridge("--queue-id", "q", env={"VELMORA_LOG": "debug"})
        proc.wait_for_line(r"sending heartbeat request", timeout=10)

Lines are plain text by default (NO_COLOR=1); pass env={"NO_COLOR": None} to
get the coloured form. Fake peers (service, executor) live in their own
modules next to this one and plug in through `args`, `env` and `path_prefix`.
"""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Iterable, Mapping, Optional

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]

# Generous: these bound waits for things that normally take milliseconds, on
# a machine that may be running every test in parallel.
DEFAULT_TIMEOUT = 20.0

# One log line without colour: timestamp, level label, target, message.
LOG_LINE = re.compile(
    r"^(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) "
    r"(?P<level>TRACE|DEBUG| INFO| WARN|ERROR) "
    r"(?P<target>\S+): (?P<message>.*)$"
)
ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;]*m")


def bin_dir() -> Path:
    """Directory of the built programs: $VELMORA_BIN_DIR, else <repo>/build/bin."""
    configured = os.environ.get("VELMORA_BIN_DIR")
    return Path(configured) if configured else REPO_ROOT / "build" / "bin"


def program(name: str) -> Path:
    path = bin_dir() / name
    if not path.is_file():
        pytest.fail(f"{path} is not built (set VELMORA_BIN_DIR or build into {bin_dir()})")
    return path


def free_port() -> int:
    """A loopback TCP port that nothing listens on at the moment of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def strip_ansi(line: str) -> str:
    return ANSI_ESCAPE.sub("", line)


def parse_log_line(line: str) -> Optional[re.Match]:
    """The parts of a log line (colour removed), or None if it is not one."""
    return LOG_LINE.match(strip_ansi(line))


def wait_until(predicate, what: str, timeout: float = DEFAULT_TIMEOUT, interval: float = 0.02):
    """Polls `predicate` until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(interval)


class _LineCollector:
    """Reads one pipe on a thread and keeps its lines (without newlines)."""

    def __init__(self, pipe, name: str):
        self._lines: list[str] = []
        self._condition = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._run, args=(pipe,), name=name, daemon=True)
        self._thread.start()

    def _run(self, pipe):
        try:
            for raw in iter(pipe.readline, b""):
                line = raw.decode("utf-8", errors="replace").rstrip("\n")
                with self._condition:
                    self._lines.append(line)
                    self._condition.notify_all()
        finally:
            pipe.close()
            with self._condition:
                self._closed = True
                self._condition.notify_all()

    def lines(self) -> list[str]:
        with self._condition:
            return list(self._lines)

    def wait_for(self, pattern, start: int, timeout: float) -> tuple[int, re.Match]:
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = start
        with self._condition:
            while True:
                while index < len(self._lines):
                    match = regex.search(self._lines[index])
                    if match:
                        return index, match
                    index += 1
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    return -1, None
                self._condition.wait(remaining)

    def join(self, timeout: float) -> None:
        self._thread.join(timeout)


class BridgeProcess:
    """One run of velmora-bridge in a new session, so that it and every
    executor it starts share one process group, which `kill` ends as a whole.

    `env` is laid over this process's environment with VELMORA_LOG and
    NO_COLOR removed; a value of None removes a variable; NO_COLOR defaults
    to "1". `path_prefix` directories are put in front of PATH (where the
    bridge looks for velmora-executor).
    """

    def __init__(
        self,
        args: Iterable[str] = (),
        env: Optional[Mapping[str, Optional[str]]] = None,
        path_prefix: Iterable[os.PathLike | str] = (),
        executable: Optional[os.PathLike | str] = None,
        argv0: Optional[str | bytes] = None,
    ):
        self.executable = Path(executable) if executable else program("velmora-bridge")
        self.args = [str(a) for a in args]
        full_env = {k: v for k, v in os.environ.items() if k not in ("VELMORA_LOG", "NO_COLOR")}
        full_env["NO_COLOR"] = "1"
        prefix = [str(p) for p in path_prefix]
        if prefix:
            full_env["PATH"] = os.pathsep.join(prefix + [full_env.get("PATH", os.defpath)])
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        self.env = full_env
        self._exit_status: Optional[int] = None
        self.last_match_index = -1  # line index of the last wait_for_line match
        self._popen = subprocess.Popen(
            [argv0 if argv0 is not None else str(self.executable), *self.args],
            executable=str(self.executable),
            env=full_env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        # A session leader's process group id is its own pid.
        self.pid = self._popen.pid
        self.pgid = self._popen.pid
        self._stdout = _LineCollector(self._popen.stdout, f"bridge-{self.pid}-stdout")
        self._stderr = _LineCollector(self._popen.stderr, f"bridge-{self.pid}-stderr")

    # ---- output ----

    def lines(self, stream: str = "stdout") -> list[str]:
        """Every line so far on `stream` ("stdout" or "stderr")."""
        return self._collector(stream).lines()

    def log_lines(self) -> list[re.Match]:
        """The log lines so far on stdout, parsed (see LOG_LINE)."""
        return [m for m in map(parse_log_line, self.lines("stdout")) if m]

    def wait_for_line(
        self, pattern, timeout: float = DEFAULT_TIMEOUT, stream: str = "stdout", start: int = 0
    ) -> re.Match:
        """The first line at or after index `start` that `pattern` matches
        (re.search). Fails when the stream ends or the time is up first."""
        index, match = self._collector(stream).wait_for(pattern, start, timeout)
        if match is None:
            tail = "\n".join(self.lines(stream)[-20:])
            raise AssertionError(f"no {stream} line matching {pattern!r} within {timeout}s; last lines:\n{tail}")
        self.last_match_index = index
        return match

    def wait_for_lines(
        self, pattern, count: int, timeout: float = DEFAULT_TIMEOUT, stream: str = "stdout"
    ) -> list[re.Match]:
        """The first `count` lines matching `pattern`, waiting for them."""
        regex = re.compile(pattern)

        def enough():
            found = [m for m in map(regex.search, self.lines(stream)) if m]
            return found[:count] if len(found) >= count else None

        return wait_until(enough, f"{count} {stream} lines matching {pattern!r}", timeout)

    def _collector(self, stream: str) -> _LineCollector:
        if stream == "stdout":
            return self._stdout
        if stream == "stderr":
            return self._stderr
        raise ValueError(f"unknown stream {stream!r}")

    # ---- lifetime ----

    def exit_status(self) -> Optional[int]:
        """The bridge's exit status once it has ended, without reaping it (so
        its process group id stays reserved until `kill`): the exit code, or
        minus the signal number."""
        if self._exit_status is None and self._popen.returncode is None:
            info = os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            if info is not None and info.si_pid == self.pid:
                exited = info.si_code == os.CLD_EXITED
                self._exit_status = info.si_status if exited else -info.si_status
        if self._popen.returncode is not None:
            return self._popen.returncode
        return self._exit_status

    def is_running(self) -> bool:
        return self.exit_status() is None

    def wait_exit(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Waits for the bridge to end by itself and returns its status."""
        wait_until(lambda: self.exit_status() is not None, "the bridge to exit", timeout)
        return self.exit_status()

    def kill(self) -> Optional[int]:
        """Ends the bridge and everything in its process group with SIGKILL,
        reaps the bridge and drains its output. Safe to call more than once."""
        if self._popen.returncode is None:
            # The bridge is not reaped yet, so the group id cannot have been
            # reused by anyone else.
            try:
                os.killpg(self.pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._popen.wait()
        self._stdout.join(DEFAULT_TIMEOUT)
        self._stderr.join(DEFAULT_TIMEOUT)
        return self.exit_status()

    def __enter__(self) -> "BridgeProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.kill()


@pytest.fixture
def bridge():
    """Starts BridgeProcess instances (same arguments as its constructor,
    options given positionally) and kills each at teardown."""
    started: list[BridgeProcess] = []

    def start(*args: str, **kwargs) -> BridgeProcess:
        proc = BridgeProcess(args, **kwargs)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        proc.kill()
