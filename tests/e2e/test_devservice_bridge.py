"""The dev service with real bridges and the reference executor, and
scripts/demo itself.

Every process these tests start carries a tag in its environment, which its
children inherit; a test finds what it left behind by that tag, and the
fixtures kill any such process by its PID.
"""

import os
import re
import signal
import socket
import subprocess
import uuid
from pathlib import Path

import pytest

from test_devservice import DEADLINE, REPO_ROOT, DevService, OutputCollector, wait_until

BUILD_DIR = Path(os.environ.get("VELMORA_BUILD_DIR", REPO_ROOT / "build"))
BIN_DIR = Path(os.environ.get("VELMORA_BIN_DIR", BUILD_DIR / "bin"))
BRIDGE = BIN_DIR / "velmora-bridge"
TAG_NAME = "VELMORA_DEVSERVICE_TEST_TAG"
DROPPED = "executor=false backlogged=false"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cmdline(pid: int) -> list:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return []


def tagged_processes(tag: str) -> list:
    """PIDs of the live (not zombie) processes whose environment holds the tag."""
    marker = f"{TAG_NAME}={tag}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
            if state != "Z" and marker in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except (OSError, IndexError):
            continue
    return found


def kill_tagged(tag: str) -> None:
    for pid in tagged_processes(tag):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def summary_rows(lines: list) -> dict:
    start = lines.index("devservice: summary")
    rows = {}
    for line in lines[start + 2:]:
        if not line.startswith("  "):
            break
        cells = re.split(r"\s{2,}", line.strip())
        rows[cells[0]] = cells[2]
    return rows


@pytest.fixture
def tag():
    value = uuid.uuid4().hex
    yield value
    kill_tagged(value)


def tagged_env(tag: str, **extra) -> dict:
    env = dict(os.environ, NO_COLOR="1", **extra)
    env[TAG_NAME] = tag
    env["PATH"] = f"{BIN_DIR}:{env.get('PATH', '')}"
    return env


class Bridge:
    def __init__(self, service_port: int, tag: str, *options: str):
        command = [str(BRIDGE), "-f", f"http://127.0.0.1:{service_port}",
                   "-e", f"127.0.0.1:{free_port()}", "-i", "1", "-t", "1", *options]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True,
                                        env=tagged_env(tag, VELMORA_LOG="info"))
        self.out = OutputCollector(self.process.stdout)

    def starts(self) -> list:
        return [line for line in self.out.snapshot() if "starting task execution" in line]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(DEADLINE)
        self.out.join()


@pytest.fixture
def bridges(tag):
    started = []

    def start(service_port, *options):
        bridge = Bridge(service_port, tag, *options)
        started.append(bridge)
        return bridge
    yield start
    for bridge in started:
        bridge.stop()


@pytest.fixture
def service(tmp_path):
    started = []

    def start(tasks, *options):
        made = DevService(tmp_path, tasks, *options)
        started.append(made)
        return made
    yield start
    for made in started:
        made.stop()


def test_two_bridges_never_get_more_than_their_room(service, bridges):
    tasks = "".join(f"sh -c 'sleep 0.5; echo task {n}'\n" for n in range(1, 17))
    dev = service(tasks, "--exit-when-done", "--lost-after", "5")
    dev.close_stdin()
    small = bridges(dev.port, "--parallelism", "1", "--backlog-length", "0")
    large = bridges(dev.port, "--parallelism", "2", "--backlog-length", "2")

    # A task assigned beyond a bridge's room is dropped by it, never reported,
    # and ends up lost: then the service would exit with 1.
    assert dev.wait_exit(120) == 0
    rows = summary_rows(dev.out.snapshot())
    assert len(rows) == 16 and set(rows.values()) == {"succeeded"}
    for bridge in (small, large):
        assert bridge.starts(), "both bridges got work"
        assert not [line for line in bridge.starts() if DROPPED in line]
    # Without a backlog the small bridge only ever received a task when its
    # one executor was free.
    assert all("executor=true backlogged=false" in line for line in small.starts())


def test_task_whose_executor_is_killed_shows_failed(service, bridges, tag):
    dev = service(None, "--exit-when-done")
    bridge = bridges(dev.port, "--parallelism", "1")
    dev.add_task("sleep 60")
    dev.out.wait_for(r"task-1 worker=\S+ phase=3 ")

    def executor_of_sleep():
        for pid in tagged_processes(tag):
            if cmdline(pid)[:2] == [b"sleep", b"60"]:
                try:
                    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
                except OSError:
                    continue
        return None
    executor = wait_until(executor_of_sleep, "the executor running sleep 60")
    assert cmdline(executor)[0] == b"velmora-executor"
    os.kill(executor, signal.SIGKILL)

    # Whichever the bridge notices first, the process exit or the end of the
    # connection, the task ends failed with the reason the bridge gives.
    dev.out.wait_for(r"task-1 worker=\S+ phase=7 \(failed\) elapsed=\S+ reason=\S+")
    # The bridge replaced the executor: the next task runs.
    dev.add_task("echo after the kill")
    dev.out.wait_for(r"task-2 worker=\S+ phase=6 \(succeeded\)")
    dev.close_stdin()
    assert dev.wait_exit() == 1
    assert summary_rows(dev.out.snapshot()) == {"task-1": "failed", "task-2": "succeeded"}
    assert not [line for line in bridge.starts() if DROPPED in line]


# ---- scripts/demo ------------------------------------------------------------------

def start_demo(tag: str, **extra_env) -> tuple:
    # Ports of its own, so that a demo run by hand meanwhile does not meet this one.
    env = tagged_env(tag, VELMORA_DEMO_SETUP="0", VELMORA_BUILD_DIR=str(BUILD_DIR),
                     VELMORA_DEMO_SERVICE_PORT=str(free_port()), VELMORA_DEMO_EXECUTOR_PORT=str(free_port()),
                     **extra_env)
    process = subprocess.Popen([str(REPO_ROOT / "scripts" / "demo")], cwd=REPO_ROOT, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    return process, OutputCollector(process.stdout)


def stop_demo(process) -> None:
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    process.wait(DEADLINE)


def test_demo_runs_the_sample_tasks_to_the_summary(tag):
    process, out = start_demo(tag)
    try:
        status = process.wait(180)
    finally:
        stop_demo(process)
    out.join()
    lines = out.snapshot()
    assert status == 0, "\n".join(lines)
    assert summary_rows(lines) == {"task-1": "succeeded", "task-2": "succeeded", "task-3": "succeeded",
                                   "task-4": "failed", "task-5": "succeeded", "task-6": "succeeded"}
    # The bridge's INFO lines are shown along with the service's progress.
    assert len([line for line in lines if " INFO velmora_bridge::task: starting task execution" in line]) == 6
    assert len([line for line in lines if " INFO velmora_bridge::task: completed task_id " in line]) == 6
    assert "hello from a velmora executor" in lines
    wait_until(lambda: not tagged_processes(tag), "every process of the demo to be gone", 10)


def test_ctrl_c_stops_the_demo_and_everything_it_started(tag, tmp_path):
    tasks = tmp_path / "long.txt"
    tasks.write_text("sleep 60\nsleep 61\nsleep 62\n")
    process, out = start_demo(tag, VELMORA_DEMO_TASKS=str(tasks))
    try:
        out.wait_for(r"task-2 worker=\S+ phase=3 ")
        wait_until(lambda: len([p for p in tagged_processes(tag) if cmdline(p)[0] == b"sleep"]) >= 2,
                   "two tasks running")
        os.killpg(process.pid, signal.SIGINT)     # what a terminal does on Ctrl-C
        status = process.wait(DEADLINE)
    finally:
        stop_demo(process)
    out.join()
    assert status == 130
    rows = summary_rows(out.snapshot())
    assert rows["task-1"] == "unfinished" and rows["task-2"] == "unfinished"
    wait_until(lambda: not tagged_processes(tag), "every process of the demo to be gone", 10)
