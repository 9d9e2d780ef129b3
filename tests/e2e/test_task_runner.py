"""The task runner end to end: a real bridge runs tasks that the fake
service assigns on fake executors, and reports them until they are deleted,
given up or replaced; every way a task ends must leave the pool whole."""

import os
import re
import signal
import time

import pytest

from conftest import wait_until
from task_rig import TASK, log_time, rig_factory, start_line

COMPLETED = r" INFO velmora_bridge::task: completed task_id {} in (\d+)$"


def killed_line(task_id):
    return rf' DEBUG {re.escape(TASK)}: task was killed task_id="{task_id}"$'


@pytest.fixture
def rig(tmp_path, bridge):
    yield from rig_factory(tmp_path, bridge)


def test_final_status_goes_out_at_once_and_every_period_until_delete(rig):
    # A 60 s heartbeat: every request but the first must have been asked for
    # by a final status.
    r = rig(heartbeat=60, service_first=False, sleep=0.3, phase=7, reason="exit status: 3")
    began = time.monotonic()
    r.assign("t1")
    assert r.wait_start("t1") == (True, False)
    r.wait_report("t1", 7, "exit status: 3", count=4)
    assert time.monotonic() - began < 50, "too slow to tell triggered heartbeats from timed ones"

    assert int(r.proc.wait_for_line(COMPLETED.format("t1")).group(1)) >= 300, "the executor took 0.3 s"
    reports = r.reports("t1")
    assert reports[0] == (3, "")
    assert set(reports[1:]) == {(7, "exit status: 3")}
    later = r.requests[1:]
    assert all(any(s.phase == 7 for s in request.task_statuses) for request in later)
    assert all(request.capacity.execution_count == 0 for request in later), "the executor went back first"
    status = r.statuses("t1")[-1]
    assert (status.namespace, status.workflow_id) == ("ns", "wf-t1")

    r.delete("t1")
    r.wait_quiet("t1", window=3, min_requests=0)
    assert [int(x["id"]) for x in r.records("start")] == [0], "an answering executor is kept"
    r.check_pool(fresh=False)


# (phase, reason) answered by the executor, each reported as it is.
ANSWERS = [
    (6, "done"),
    (-1, None),
    (0, "phase zero"),
    (-2147483648, "lowest"),
    (2147483647, None),
    (7, "exit status: 1 — ünïcödé ✓"),
]


def test_answers_are_reported_unchanged_and_the_executor_serves_the_next_task(rig):
    r = rig()
    tasks = []
    for n, (phase, reason) in enumerate(ANSWERS):
        task = f"a{n}"
        tasks.append(task)
        r.set_executors(phase=phase, **({"reason": reason} if reason is not None else {}))
        r.assign(task)
        assert r.wait_start(task) == (True, False), task
        r.wait_report(task, phase, reason or "", count=2)
        reports = r.reports(task)
        assert reports[0] == (3, ""), task
        assert set(reports[1:]) == {(phase, reason or "")}, task
        r.proc.wait_for_line(COMPLETED.format(task))
        r.delete(task)
    r.wait_quiet(*tasks)
    assert all(r.ran_on(task) == [0] for task in tasks)
    assert [int(x["id"]) for x in r.records("start")] == [0]
    r.check_pool()


def test_acks_keep_a_long_run_alive_and_delete_kills_it(rig):
    r = rig(grace=2, mode="never_answer")
    pid = r.pid_of(0)
    assert r.ignores_sigterm(pid), "only SIGKILL can end these executors"
    r.assign("t1")
    with r.acking("t1"):
        r.wait_report("t1", 3, "", count=6)  # five seconds and more, past the grace period
        assert r.log_matches("timed out") == []
        assert pid in r.live_executor_pids()
        r.delete("t1")
        r.proc.wait_for_line(killed_line("t1"))
        r.wait_gone(pid, "the killed executor to be reaped")
        r.wait_registered(1)
    r.delete("t1")  # the entry is gone: nothing to kill, nothing to report
    r.wait_quiet("t1")
    assert r.reports("t1") and set(r.reports("t1")) == {(3, "")}, "a killed run sends no final status"
    assert r.ran_on("t1") == [0]
    r.check_pool()


@pytest.mark.parametrize("mode, timed_out, replaced, phase", [
    ("never_answer", r' WARN velmora_bridge::task: task_id = "t1" is timed out$', True, 3),
    ("serve", r' WARN velmora_bridge::task: task timed out task_id="t1"$', False, 6),
], ids=["during_the_run", "after_the_answer"])
def test_without_acks_a_task_is_given_up_after_the_grace_period(rig, mode, timed_out, replaced, phase):
    r = rig(grace=2, mode=mode)
    pid = r.pid_of(0)
    r.assign("t1")
    started = r.proc.wait_for_line(start_line("t1")).string
    line = r.proc.wait_for_line(timed_out).string
    assert log_time(line) - log_time(started) >= 2.0, "given up before the grace period was over"
    assert len(r.log_matches("timed out")) == 1
    r.wait_quiet("t1")
    assert set(r.reports("t1")[1:]) == {(phase, "")}
    if replaced:
        r.wait_gone(pid, "the timed-out executor to be killed and reaped")
        r.wait_registered(1)
    else:
        assert r.live_executor_pids() == [pid]
    assert r.log_matches(killed_line("t1")) == []
    r.delete("t1")
    r.check_pool()


BIG_DIR = "/" + "d" * 100_000
# Rewritten, each "x" becomes BIG_DIR: about 10 MB, over the frame limit.
TOO_BIG = ["pyquern-fast-execute"] + ["--dest-dir", "x"] * 100

# (fake executor settings, how the run ends: accepted reasons, whether the
# executor is replaced). Where both the process exit and the end of the
# connection are there to be seen, either may be taken.
FAULTS = [
    ({"mode": "never_answer", "cmd": TOO_BIG}, ["executor connection failed: frame size too big"], False),
    ({"mode": "garbage"}, ["executor connection failed: unexpected end of payload"], True),
    ({"mode": "garbage", "garbage_hex": "00000005" "01000000" "02"},
     ["executor connection failed: invalid option tag: 2"], True),
    ({"mode": "garbage", "garbage_hex": "00800001"}, ["executor connection failed: frame size too big"], True),
    ({"mode": "close_on_request"},
     ["process completed with exit status: 'exit status: 0'", "executor connection failed: end of stream"], True),
    ({"mode": "partial_then_close", "reason": "cut in the middle"},
     ["process completed with exit status: 'exit status: 0'",
      "executor connection failed: bytes remaining on stream"], True),
    ({"mode": "never_answer", "detach": "exit 5"}, ["process completed with exit status: 'exit status: 5'"], True),
    ({"mode": "never_answer", "kill": True},  # killed by the test once it has the request
     ["process completed with exit status: 'signal: 9 (SIGKILL)'"], True),
]


def test_failed_runs_are_reported_as_phase_7_and_replace_their_executor(rig):
    r = rig(extra=("-r", BIG_DIR))
    executor_id = 0
    for settings, _, replaced in FAULTS:  # a detached executor is set up before it starts
        if "detach" in settings:
            r.detach(executor_id, settings["detach"])
        executor_id += replaced
    executor_id = 0
    tasks = []
    for n, (settings, reasons, replaced) in enumerate(FAULTS):
        task = f"f{n}"
        tasks.append(task)
        settings = dict(settings)
        cmd, kill = settings.pop("cmd", None), settings.pop("kill", False)
        detached = settings.pop("detach", None) is not None
        r.set_executors(**settings)
        pid = r.tracked_pid(executor_id)
        r.assign(task, cmd)
        assert r.wait_start(task) == (True, False), task
        if kill:
            r.wait_ran_on(task)
            os.kill(pid, signal.SIGKILL)
        first = r.wait_report(task, 7)
        reason = next(s.reason for s in r.requests[first].task_statuses if s.task_id == task and s.phase == 7)
        assert reason in reasons, (task, settings)
        r.wait_report(task, 7, reason, count=2)  # and again, until deleted
        # A refused request was never sent, so no tick of the run came first.
        assert r.reports(task)[0] == ((3, "") if cmd is None else (7, reason)), task
        completed = bool(r.log_matches(COMPLETED.format(task)))
        # "completed" marks a result of the connection; a run that ended with
        # the connection may still report the exit status that followed it.
        if reason.startswith("executor connection failed") and cmd is None:
            assert completed, f"{task}: the connection's result is logged"
        elif cmd is not None or detached:
            assert not completed, f"{task}: nothing was received"
        if replaced:
            r.wait_gone(pid, f"{task}: the executor to be ended and reaped")
            executor_id += 1
            r.wait_registered(executor_id)
        else:
            assert r.ran_on(task) == [] and pid in r.live_executor_pids(), task
        r.delete(task)
    r.wait_quiet(*tasks)
    assert len(r.records("start")) == executor_id + 1
    r.check_pool()


def test_a_repeated_assign_replaces_the_running_one_and_stays_acknowledgeable(rig):
    r = rig(parallelism=2, backlog=0, grace=2, mode="never_answer")
    r.assign("t1")
    first_id = r.wait_ran_on("t1")
    first_pid = r.pid_of(first_id)
    with r.acking("t1"):
        r.assign("t1")
        wait_second = r.proc.wait_for_lines(start_line("t1"), 2)
        assert [m.groups() for m in wait_second] == [("true", "false"), ("true", "false")]
        r.proc.wait_for_line(killed_line("t1"))
        r.wait_gone(first_pid, "the replaced run's executor to be killed")
        r.wait_registered(2)
        second_id = wait_until(lambda: [i for i in r.ran_on("t1") if i != first_id], "the second run")[0]
        second_pid = r.pid_of(second_id)
        since = len(r.requests)
        r.wait_report("t1", 3, "", count=5, since=since)  # past the grace period
        assert r.log_matches("timed out") == []
        assert second_pid in r.live_executor_pids()
    r.delete("t1")
    r.wait_gone(second_pid, "the new run's executor to be killed")
    assert len(r.log_matches(killed_line("t1"))) == 2
    r.wait_registered(3)
    r.wait_quiet("t1")
    r.check_pool()


# Rewritten, about 8 MB: more than the socket buffers take while the
# executor reads nothing.
HUGE = ["pyquern-fast-execute"] + ["--dest-dir", "x"] * 80


@pytest.mark.parametrize("ending", ["delete", "no_ack"])
def test_a_run_still_writing_its_command_is_reported_and_can_be_ended(rig, ending):
    r = rig(grace=2, extra=("-r", BIG_DIR))
    pid = r.pid_of(0)
    os.kill(pid, signal.SIGSTOP)  # reads nothing from now on; only SIGKILL ends it
    with r.acking(*(["t1"] if ending == "delete" else [])):
        r.assign("t1", HUGE)
        assert r.wait_start("t1") == (True, False)
        r.wait_report("t1", 3, "", count=2)
        if ending == "delete":
            r.delete("t1")
            r.proc.wait_for_line(killed_line("t1"))
        else:
            r.proc.wait_for_line(r' WARN velmora_bridge::task: task_id = "t1" is timed out$')
        r.wait_gone(pid, "the stopped executor to be killed and reaped")
        r.wait_registered(1)
    r.wait_quiet("t1")
    assert set(r.reports("t1")) == {(3, "")}
    assert r.log_matches(COMPLETED.format("t1")) == []
    r.check_pool()



def test_a_connection_that_breaks_during_the_write_is_reported_and_replaced(rig):
    r = rig(extra=("-r", BIG_DIR), detach={0: "stay"})
    tracked, fake = r.tracked_pid(0), r.pid_of(0)
    assert tracked != fake
    os.kill(fake, signal.SIGSTOP)
    r.assign("t1", HUGE)
    r.wait_report("t1", 3, "", count=2)
    os.kill(fake, signal.SIGKILL)  # the connection breaks; the executor process lives on
    first = r.wait_report("t1", 7)
    reason = next(s.reason for s in r.requests[first].task_statuses if s.task_id == "t1" and s.phase == 7)
    assert reason in ("executor connection failed: Connection reset by peer (os error 104)",
                      "executor connection failed: Broken pipe (os error 32)"), reason
    r.wait_gone(tracked, "the executor process to be killed and reaped")
    r.wait_registered(1)
    assert r.log_matches(COMPLETED.format("t1")) == [], "no response was received"
    r.delete("t1")
    r.wait_quiet("t1")
    r.check_pool()
