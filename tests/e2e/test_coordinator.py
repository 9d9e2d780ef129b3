"""The coordinator end to end: binding the registration port, connecting and
reconnecting to the service, the heartbeat requests it sends and how it
handles each response, with the real bridge, a grpcio fake service and the
fake executor."""

import re
import socket
import time

import grpc
import pytest

import fake_executor
from conftest import free_port, wait_until
from fake_service import FakeService, pb

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def executors(tmp_path):
    """The fake executor first on PATH, recording to a log; returns a helper
    with the bridge arguments it needs and access to its records."""

    class Executors:
        log = tmp_path / "executors.jsonl"
        config = tmp_path / "executors.json"
        bin = tmp_path / "bin"
        address = f"127.0.0.1:{free_port()}"

        def env(self, **extra):
            return {"FAKE_EXECUTOR_LOG": str(self.log), "FAKE_EXECUTOR_CONFIG": str(self.config), **extra}

        def records(self, event=None):
            return [r for r in fake_executor.read_records(self.log) if event is None or r["event"] == event]

    ex = Executors()
    ex.bin.mkdir()
    fake_executor.install(ex.bin)
    ex.config.write_text("{}")
    return ex


def start_bridge(bridge, executors, service_url, *options, log="debug"):
    return bridge(
        "-e", executors.address, "-f", service_url, *options,
        env=executors.env(VELMORA_LOG=log), path_prefix=[executors.bin],
    )


def capacity(request):
    c = request.capacity
    return (c.execution_count, c.execution_limit, c.backlog_count, c.backlog_limit)


# ---- start-up ------------------------------------------------------------------


def test_an_occupied_registration_port_ends_the_bridge_with_status_1_before_any_heartbeat(bridge, executors):
    with socket.socket() as taken, FakeService() as service:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = bridge("-e", f"127.0.0.1:{port}", "-f", service.url, env=executors.env(),
                      path_prefix=[executors.bin])
        assert proc.wait_exit() == 1
        line = proc.wait_for_line(r"failed to bind")
        assert re.search(r" ERROR velmora_bridge::bridge: failed to bind to port "
                         r"'Address already in use \(os error 98\)'$", line.string)
        assert service.streams == []
        assert executors.records("start") == []


@pytest.mark.parametrize("address, error", [
    ("localhost", "invalid socket address"),
    ("127.0.0.1:70000", "invalid port value"),
    ("no-such-host.invalid:15606", "failed to lookup address information: "),
])
def test_an_unusable_registration_address_is_reported_and_ends_the_bridge(bridge, executors, address, error):
    proc = bridge("-e", address, "-f", f"http://127.0.0.1:{free_port()}", env=executors.env(),
                  path_prefix=[executors.bin])
    assert proc.wait_exit() == 1
    message = proc.wait_for_line(r"failed to bind to port").string
    assert f"failed to bind to port '{error}" in message


def test_without_a_service_connect_fails_once_a_second_while_executors_register(bridge, executors):
    url = f"http://127.0.0.1:{free_port()}"
    proc = start_bridge(bridge, executors, url, "-p", "2", log="error")
    errors = proc.wait_for_lines(r"failed to connect to grpc service", 4, timeout=30)
    assert all(f"ERROR velmora_bridge::bridge: failed to connect to grpc service '{url}' '" in m.string
               for m in errors)
    wait_until(lambda: len(executors.records("connected")) == 2, "both executors to register")
    times = [time.mktime(time.strptime(m.string[:19], "%Y-%m-%dT%H:%M:%S")) + float(m.string[19:26])
             for m in errors]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(0.9 <= gap < 5 for gap in gaps), gaps


# ---- heartbeat requests --------------------------------------------------------


def test_first_request_at_once_with_identity_and_capacity_before_and_after_registration(bridge, executors):
    executors.config.write_text('{"connect_delay": 2}')
    with FakeService() as service:
        proc = start_bridge(bridge, executors, service.url, "-p", "2", "-q", "queue-7", "-i", "1")
        stream = service.wait_for_stream()
        first = stream.wait_for_requests(1)[0]
        assert UUID4.match(first.worker_id)
        assert first.queue_id == "queue-7"
        assert capacity(first) == (2, 2, 0, 5), "nothing registered yet: every executor counts as busy"
        wait_until(lambda: any(capacity(r) == (0, 2, 0, 5) for r in stream.requests),
                   "a request with both executors idle", timeout=30)
        assert all(r.worker_id == first.worker_id for r in stream.requests)
        proc.wait_for_line(r"DEBUG velmora_bridge::bridge: sending heartbeat request 'HeartbeatRequest \{ "
                           r"worker_id: \"[0-9a-f-]{36}\", queue_id: \"queue-7\", capacity: Some\(Capacity")


@pytest.mark.parametrize("options, expected", [
    (["-p", "0", "-b", "0"], (0, 0, 0, 0)),
    (["-p", "4294967297", "-b", "0"], (1, 1, 0, 0)),
])
def test_capacity_limits_are_cut_to_32_bits(bridge, executors, options, expected):
    with FakeService() as service:
        start_bridge(bridge, executors, service.url, *options)
        assert capacity(service.wait_for_stream().wait_for_requests(1)[0]) == expected
        if options[1] == "0":
            assert executors.records("start") == []


def test_reconnects_after_a_clean_end_and_after_a_failure_keeping_its_identity(bridge, executors):
    with FakeService() as service:
        proc = start_bridge(bridge, executors, service.url, "-p", "0", "-i", "30")
        first = service.wait_for_stream()
        worker = first.wait_for_requests(1)[0].worker_id
        first.end()
        second = service.wait_for_stream()
        assert second.wait_for_requests(1)[0].worker_id == worker
        assert not any("failed to retrieve" in line for line in proc.lines())
        second.end(grpc.StatusCode.UNAVAILABLE, "going away")
        third = service.wait_for_stream()
        assert third.wait_for_requests(1)[0].worker_id == worker
        line = proc.wait_for_line(r"failed to retrieve heartbeat response").string
        assert " WARN velmora_bridge::bridge: failed to retrieve heartbeat response '" in line
        assert "going away" in line


def test_a_refused_call_is_reported_and_retried_without_a_storm(bridge, executors):
    with FakeService() as service:
        service.refuse(grpc.StatusCode.PERMISSION_DENIED, "not you")
        proc = start_bridge(bridge, executors, service.url, "-p", "0")
        proc.wait_for_line(r" WARN velmora_bridge::bridge: failed to send heartbeat '.*not you")
        time.sleep(3)
        attempts = len([line for line in proc.lines() if "failed to send heartbeat" in line])
        assert 2 <= attempts <= 6, f"{attempts} attempts in about 3 seconds"
        service.allow()
        service.wait_for_stream().wait_for_requests(1)


def test_an_undecodable_response_is_reported_and_the_bridge_reconnects(bridge, executors):
    with FakeService() as service:
        proc = start_bridge(bridge, executors, service.url, "-p", "0", "-i", "30")
        stream = service.wait_for_stream()
        stream.wait_for_requests(1)
        stream.push(b"\x2a\x00")  # operation sent as a length-delimited field
        proc.wait_for_line(
            r" WARN velmora_bridge::bridge: failed to retrieve heartbeat response '.*failed to decode Protobuf "
            r"message: HeartbeatResponse.operation: invalid wire type: LengthDelimited \(expected Varint\)")
        service.wait_for_stream().wait_for_requests(1)


def test_a_final_status_goes_out_at_once_and_timed_requests_keep_their_schedule(bridge, executors):
    with FakeService() as service:
        start_bridge(bridge, executors, service.url, "-p", "1", "-i", "4", "-t", "30")
        stream = service.wait_for_stream()
        wait_until(lambda: any(capacity(r)[0] == 0 for r in stream.requests) or len(stream.requests) >= 2,
                   "the executor to register", timeout=30)
        wait_until(lambda: capacity(stream.requests[-1])[0] == 0, "an idle executor in a request", timeout=30)
        before = len(stream.requests)
        assigned_at = time.monotonic()
        stream.push(pb.HeartbeatResponse(task_id="t1", namespace="ns", workflow_id="wf", cmd=["true"],
                                         operation=pb.Assign))
        final = wait_until(
            lambda: next((r for r in stream.requests[before:] for s in r.task_statuses if s.phase == 6), None),
            "the final status", timeout=10)
        assert time.monotonic() - assigned_at < 3.5, "the final status waited for a timed request"
        assert [s.task_id for s in final.task_statuses if s.phase == 6] == ["t1"]


# ---- responses -----------------------------------------------------------------


def test_unknown_operations_and_unknown_tasks_change_nothing(bridge, executors):
    with FakeService() as service:
        proc = start_bridge(bridge, executors, service.url, "-p", "0", "-i", "30")
        stream = service.wait_for_stream()
        stream.wait_for_requests(1)
        stream.push(pb.HeartbeatResponse(task_id="nobody", operation=pb.Ack))
        stream.push(pb.HeartbeatResponse(task_id="nobody", operation=pb.Delete))
        stream.push(pb.HeartbeatResponse(task_id="t", operation=3))
        line = proc.wait_for_line(r"unsupported heartbeat request operation").string
        assert line.endswith(" WARN velmora_bridge::bridge: unsupported heartbeat request operation '3'")
        proc.wait_for_line(r'sending heartbeat response = HeartbeatResponse \{ task_id: "nobody", namespace: "", '
                           r'workflow_id: "", cmd: \[\], operation: Delete \}')
        assert not any("failed to kill" in l for l in proc.lines())
        assert service.streams[-1] is stream, "the stream survived every response"


def test_statuses_gathered_during_an_outage_go_out_in_order_after_it(bridge, executors):
    # Running tasks report phase 3, which waits for the next timed request, so
    # nothing is sent while the service is away.
    executors.config.write_text('{"mode": "never_answer"}')
    with FakeService() as service:
        start_bridge(bridge, executors, service.url, "-p", "2", "-i", "60", "-t", "1", "-l", "60")
        stream = service.wait_for_stream()
        wait_until(lambda: len(executors.records("connected")) == 2, "the executors to register")
        for task_id in ("t1", "t2"):
            stream.push(pb.HeartbeatResponse(task_id=task_id, cmd=["sleep", "100"], operation=pb.Assign))
        wait_until(lambda: len(executors.records("request")) == 2, "both tasks to run")
        service.stop()
        time.sleep(4)
        service.start()
        first = service.wait_for_stream(timeout=30).wait_for_requests(1)[0]
        statuses = [(s.task_id, s.phase) for s in first.task_statuses]
        assert len(statuses) >= 6 and set(statuses) == {("t1", 3), ("t2", 3)}, statuses
        # Each tick reports both tasks: the buffer keeps the order they came in.
        order = [task for task, _ in statuses]
        assert order[0::2] == [order[0]] * len(order[0::2]), order


def test_ack_and_delete_reach_a_task_started_before_a_reconnect(bridge, executors):
    executors.config.write_text('{"mode": "never_answer"}')
    with FakeService() as service:
        proc = start_bridge(bridge, executors, service.url, "-p", "1", "-i", "1", "-t", "1", "-l", "3")
        stream = service.wait_for_stream()
        wait_until(lambda: executors.records("connected"), "the executor to register")
        stream.push(pb.HeartbeatResponse(task_id="long", cmd=["sleep", "100"], operation=pb.Assign))
        wait_until(lambda: executors.records("request"), "the request to reach the executor")
        stream.end()
        again = service.wait_for_stream()
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:  # acknowledged on the new stream well past the grace period
            again.push(pb.HeartbeatResponse(task_id="long", operation=pb.Ack))
            time.sleep(0.5)
        assert not any("is timed out" in line for line in proc.lines())
        again.push(pb.HeartbeatResponse(task_id="long", operation=pb.Delete))
        proc.wait_for_line(r'DEBUG velmora_bridge::task: task was killed task_id="long"')
        wait_until(lambda: len(executors.records("connected")) == 2, "a replacement executor")
