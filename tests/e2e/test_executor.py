"""The reference velmora-executor, driven by a test playing the bridge."""

import ctypes
import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import wait_until

sys.path.insert(0, str(Path(__file__).resolve().parent))

from fake_executor import decode_response, encode_request, frame, read_frame  # noqa: E402

DEADLINE = 20.0
BIN_DIR = Path(os.environ.get("VELMORA_BIN_DIR", Path(__file__).resolve().parents[2] / "build" / "bin"))
EXECUTOR = BIN_DIR / "velmora-executor"


# Orphaned tasks and executors are reparented to this process rather than to
# an init that may never reap them, so the tests can reap what they orphan.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)


def pid_gone(pid: int) -> bool:
    """Exited: reaped here if it is an orphan handed to us, otherwise gone or
    a zombie waiting for its own parent."""
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return True
    except ChildProcessError:
        pass
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return stat.rpartition(")")[2].split()[0] == "Z"


class Bridge:
    """The bridge's side: a registration listener and one executor on it."""

    def __init__(self, tmp_path: Path, launcher=(), env=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(DEADLINE)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.stdout_path = tmp_path / "executor.out"
        self.stdout = open(self.stdout_path, "wb")
        self.process = subprocess.Popen(
            [*launcher, str(EXECUTOR), "--executor-registration-addr", self.address, "--id", "0"],
            stdout=self.stdout, env=env)
        self.connection, _ = self.listener.accept()
        self.connection.settimeout(DEADLINE)

    def run(self, cmd):
        self.connection.sendall(encode_request(cmd))
        payload = read_frame(self.connection)
        assert payload is not None, "the executor closed the connection"
        return decode_response(payload)

    def close(self):
        self.connection.close()
        self.listener.close()
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stdout.close()


@pytest.fixture
def bridge(tmp_path):
    b = Bridge(tmp_path)
    yield b
    b.close()


def test_outcomes_on_one_connection(bridge, tmp_path):
    not_executable = tmp_path / "not-executable"
    not_executable.write_text("#!/bin/sh\n")
    cases = [
        (["true"], 6, None),
        (["sh", "-c", "exit 3"], 7, "exit status: 3"),
        (["sh", "-c", "kill -9 $$"], 7, "signal: 9 (SIGKILL)"),
        (["sh", "-c", "kill -TERM $$"], 7, "signal: 15 (SIGTERM)"),
        (["velmora-no-such-program"], 7, "No such file or directory (os error 2)"),
        ([str(not_executable)], 7, "Permission denied (os error 13)"),
        ([], 7, "empty command"),
        (["sh", "-c", "exit 0"], 6, None),
    ]
    for cmd, phase, reason in cases:
        assert bridge.run(cmd) == (phase, reason), cmd


def test_task_inherits_environment_and_output_and_leads_its_own_group(tmp_path):
    env = dict(os.environ, VELMORA_TEST_VALUE="from-the-bridge")
    b = Bridge(tmp_path, env=env)
    try:
        assert b.run(["sh", "-c", 'test "$VELMORA_TEST_VALUE" = from-the-bridge']) == (6, None)
        assert b.run(["sh", "-c", "echo output-of-the-task"]) == (6, None)
        own_group = "import os, sys; sys.exit(0 if os.getpgid(0) == os.getpid() else 1)"
        assert b.run(["/usr/bin/python3", "-c", own_group]) == (6, None)
    finally:
        b.close()
    assert "output-of-the-task" in b.stdout_path.read_text()


def test_malformed_request_is_answered_and_the_connection_kept(bridge):
    bridge.connection.sendall(frame(b"\x05\x00\x00"))
    phase, reason = decode_response(read_frame(bridge.connection))
    assert (phase, reason) == (7, "invalid request: unexpected end of payload")
    assert bridge.run(["true"]) == (6, None)


def test_exits_when_its_connection_closes(bridge):
    bridge.connection.close()
    assert bridge.process.wait(timeout=DEADLINE) == 0


def start_long_task(bridge, tmp_path):
    pid_file = tmp_path / "task.pid"
    bridge.connection.sendall(encode_request(["sh", "-c", f"echo $$ > {pid_file}.tmp; mv {pid_file}.tmp {pid_file}; exec sleep 60"]))
    return int(wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), "the task to start"))


def test_task_dies_when_its_executor_is_killed(bridge, tmp_path):
    task_pid = start_long_task(bridge, tmp_path)
    bridge.process.send_signal(signal.SIGKILL)
    bridge.process.wait(timeout=DEADLINE)
    wait_until(lambda: pid_gone(task_pid), "the task to die with its executor")


def test_closing_the_connection_during_a_task_kills_it_and_ends_the_executor(bridge, tmp_path):
    task_pid = start_long_task(bridge, tmp_path)
    bridge.connection.close()
    assert bridge.process.wait(timeout=DEADLINE) == 0
    wait_until(lambda: pid_gone(task_pid), "the task to be killed")


def test_executor_dies_with_its_parent(tmp_path):
    # A stand-in parent that prints the executor's pid and waits for it.
    launcher = ["/usr/bin/python3", "-c",
                "import subprocess, sys; p = subprocess.Popen(sys.argv[1:]); "
                "print(p.pid, flush=True); p.wait()"]
    b = Bridge(tmp_path, launcher=launcher)
    try:
        executor_pid = int(wait_until(lambda: b.stdout_path.read_text().strip(), "the executor's pid"))
        assert b.run(["true"]) == (6, None)
        b.process.send_signal(signal.SIGKILL)
        b.process.wait(timeout=DEADLINE)
        wait_until(lambda: pid_gone(executor_pid), "the executor to die with its parent")
    finally:
        b.close()


@pytest.mark.parametrize("args", [
    [],
    ["--id", "0"],
    ["--executor-registration-addr", "127.0.0.1:1"],
    ["--executor-registration-addr", "127.0.0.1:1", "--id"],
    ["--executor-registration-addr", "127.0.0.1:1", "--id", "0", "--extra", "x"],
])
def test_refuses_any_other_command_line(args):
    result = subprocess.run([str(EXECUTOR), *args], capture_output=True, timeout=DEADLINE)
    assert result.returncode == 2
    assert b"Usage: velmora-executor" in result.stderr


def test_unreachable_bridge_is_an_error():
    with socket.create_server(("127.0.0.1", 0)) as placeholder:
        port = placeholder.getsockname()[1]
    result = subprocess.run([str(EXECUTOR), "--executor-registration-addr", f"127.0.0.1:{port}", "--id", "7"],
                            capture_output=True, timeout=DEADLINE)
    assert result.returncode == 1
    assert b"failed to connect" in result.stderr
