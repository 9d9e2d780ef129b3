"""The backlog end to end: tasks that find no free executor wait in a bounded
backlog, reporting meanwhile, or are dropped; whichever way a task leaves the
backlog, backlog_count in the heartbeats stays exact."""

import itertools

import pytest

from task_rig import rig_factory


@pytest.fixture
def rig(tmp_path, bridge):
    yield from rig_factory(tmp_path, bridge)


def test_a_backlogged_task_runs_when_the_executor_is_free_and_one_too_many_is_dropped(rig):
    r = rig(parallelism=1, backlog=1, sleep=2.5, reason="ok")
    for task in ("t1", "t2", "t3"):
        r.assign(task)
    assert [r.wait_start(task) for task in ("t1", "t2", "t3")] == [(True, False), (False, True), (False, False)]
    r.wait_capacity("t2 in the backlog", lambda c: (c.execution_count, c.backlog_count) == (1, 1))

    r.wait_report("t2", 6, "ok")
    assert r.ran_on("t1") == [0] and r.ran_on("t2") == [0], "t2 ran on the executor that t1 gave back"
    phases = [phase for phase, _ in r.reports("t2")]
    waiting = list(itertools.takewhile(lambda p: p == 3, phases))
    running = list(itertools.takewhile(lambda p: p == 5, phases[len(waiting):]))
    assert len(waiting) >= 2, f"phase 3 at once and every period while waiting: {phases}"
    assert running and set(phases[len(waiting) + len(running):]) == {6}, phases
    r.wait_capacity("an empty backlog", lambda c: c.backlog_count == 0)

    r.delete("t1")
    r.delete("t2")
    r.wait_quiet("t1", "t2")
    assert r.statuses("t3") == [] and r.ran_on("t3") == [], "a dropped task is never reported nor run"
    assert len(r.records("start")) == 1
    r.check_pool(backlog_count=0)


def test_without_a_backlog_a_task_that_finds_no_executor_is_dropped(rig):
    r = rig(parallelism=1, backlog=0, mode="never_answer")
    r.assign("t1")
    r.wait_ran_on("t1")
    r.assign("t2")
    assert r.wait_start("t2") == (False, False)
    r.wait_report("t1", 3, count=3)
    assert r.statuses("t2") == [] and r.ran_on("t2") == []
    r.delete("t1")
    r.wait_registered(1)
    r.wait_quiet("t1")
    r.check_pool(backlog_count=0)


@pytest.mark.parametrize("leaving", ["delete", "no_ack"])
def test_a_task_that_leaves_the_backlog_never_runs_and_gives_its_place_back(rig, leaving):
    r = rig(parallelism=1, backlog=2, grace=2, mode="never_answer")
    acked = ("t1", "t2", "t3") if leaving == "delete" else ("t1", "t3")
    with r.acking(*acked):
        for task in ("t1", "t2", "t3"):
            r.assign(task)
        assert [r.wait_start(task) for task in ("t1", "t2", "t3")] == [(True, False), (False, True), (False, True)]
        r.wait_capacity("two tasks in the backlog", lambda c: c.backlog_count == 2)
        r.wait_report("t2", 3)
        if leaving == "delete":
            r.delete("t2")
        else:
            r.proc.wait_for_line(r' WARN velmora_bridge::task: task timed out task_id="t2"$')
        r.wait_capacity("t2's place given back", lambda c: c.backlog_count == 1)
        r.wait_quiet("t2")

        # Killing t1 frees an executor (a replacement) for t3, which leaves
        # the backlog with phase 5.
        r.delete("t1")
        assert r.wait_ran_on("t3") == 1
        r.wait_report("t3", 5)
        r.wait_capacity("an empty backlog", lambda c: c.backlog_count == 0)
        r.delete("t3")
        r.wait_registered(2)
    r.wait_quiet("t1", "t3")
    assert r.ran_on("t2") == []
    assert set(r.reports("t2")) == {(3, "")}
    assert len(r.log_matches("timed out")) == (leaving == "no_ack")
    r.check_pool(backlog_count=0)


def test_waiting_tasks_share_the_freed_executors_and_each_runs_once(rig):
    tasks = [f"t{n}" for n in range(1, 6)]
    r = rig(parallelism=2, backlog=3, sleep=1, phase=6)
    for task in tasks:
        r.assign(task)
    assert [r.wait_start(task)[1] for task in tasks] == [False, False, True, True, True]
    r.wait_capacity("three tasks in the backlog", lambda c: (c.execution_count, c.backlog_count) == (2, 3))
    for task in tasks:
        r.wait_report(task, 6)
    assert all(len(r.ran_on(task)) == 1 for task in tasks), {task: r.ran_on(task) for task in tasks}
    assert all(5 in [phase for phase, _ in r.reports(task)] for task in tasks[2:])
    r.wait_capacity("an empty backlog, both executors idle",
                    lambda c: (c.execution_count, c.backlog_count) == (0, 0))
    for task in tasks:
        r.delete(task)
    r.wait_quiet(*tasks)
    assert len(r.records("start")) == 2
    r.check_pool(backlog_count=0)
