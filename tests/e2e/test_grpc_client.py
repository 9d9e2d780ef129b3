"""The Heartbeat client end to end, on loopback: grpcprobe (the bridge's
client driven from standard input) against a real grpcio service
(fake_service) and against a raw HTTP/2 server that sends faulty responses
(h2_fault_server)."""

from __future__ import annotations

import re
import socket
import subprocess
import threading
import time

import grpc
import pytest

from conftest import DEFAULT_TIMEOUT, free_port, program
from fake_service import FakeService, pb
from h2_fault_server import H2FaultServer, grpc_frame

WORKED_EXAMPLE = bytes.fromhex("0A 01 77 12 01 71 1A 04 10 01 20 05")


class Probe:
    """A running grpcprobe: commands in, event lines out."""

    def __init__(self, url: str):
        self.proc = subprocess.Popen(
            [str(program("grpcprobe")), url],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1)
        self._cond = threading.Condition()
        self._lines: list[str] = []
        self._ended = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def command(self, line: str) -> None:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    @property
    def lines(self) -> list[str]:
        with self._cond:
            return list(self._lines)

    def wait_for(self, pattern: str, timeout: float = DEFAULT_TIMEOUT) -> re.Match:
        """The first line matching `pattern` (from the start of the output)."""
        regex = re.compile(pattern)

        def find():
            for line in self._lines:
                match = regex.match(line)
                if match:
                    return match
            return None

        with self._cond:
            if not self._cond.wait_for(lambda: find() or self._ended, timeout) or not find():
                raise AssertionError(f"no line matching {pattern!r}; output so far: {self._lines[-20:]!r}")
            return find()

    def events(self) -> list[str]:
        """The output without the connection and pull bookkeeping lines."""
        return [line for line in self.lines if not line.startswith(("pull ", "connected"))]

    def end_input(self) -> None:
        self.proc.stdin.close()

    def wait_exit(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        status = self.proc.wait(timeout)
        self._reader.join(timeout)
        return status

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(DEFAULT_TIMEOUT)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass


@pytest.fixture
def probe():
    started = []

    def start(url: str) -> Probe:
        p = Probe(url)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()


@pytest.fixture
def service():
    with FakeService() as s:
        yield s


@pytest.fixture
def h2server():
    with H2FaultServer() as s:
        yield s


def response_line(task_id: str, operation: str = "Ack", cmd: str = "[]") -> str:
    return (f'response HeartbeatResponse {{ task_id: "{task_id}", namespace: "", workflow_id: "", '
            f'cmd: {cmd}, operation: {operation} }}')


def status_of(probe: Probe, prefix: str = "status") -> tuple[int, str]:
    """The code and message of the probe's final status line."""
    match = probe.wait_for(rf'{prefix} (\d+) status: \S+ \(\d+\), message: "(.*)", details: ')
    return int(match.group(1)), match.group(2)


# ---------------------------------------------------------------------------
# Against grpcio


def test_requests_and_responses_flow_in_order_before_any_response_header(probe):
    # grpcio sends its response headers only with the first response: a
    # client that waited for them before sending would never get any.
    with FakeService(send_headers_at_start=False) as service:
        p = probe(service.url)
        p.command("send w q")
        stream = service.wait_for_stream()
        stream.wait_for_requests(1)
        assert stream.raw_requests[0] == WORKED_EXAMPLE
        assert stream.metadata.get("user-agent", "").startswith("velmora-bridge/0.1")
        assert "grpc-timeout" not in stream.metadata

        stream.push(pb.HeartbeatResponse(task_id="t1", cmd=["ls", "-l"], operation=pb.Assign))
        p.wait_for("heartbeat ok")
        p.command("send-many 20 r")
        requests = stream.wait_for_requests(21)
        assert [r.worker_id for r in requests] == ["w"] + [f"r{i}" for i in range(20)]
        for i in range(20):
            stream.push(pb.HeartbeatResponse(task_id=f"t{i}", operation=pb.Delete))
        stream.end()

        assert p.wait_exit() == 0
        assert p.events() == (["heartbeat ok", response_line("t1", "Assign", '["ls", "-l"]')]
                              + [response_line(f"t{i}", "Delete") for i in range(20)]
                              + ["end of stream"])


def test_status_set_by_the_service_arrives_with_code_and_message(service, probe):
    p = probe(service.url)
    stream = service.wait_for_stream()
    stream.push(pb.HeartbeatResponse(task_id="t1"))
    stream.end(grpc.StatusCode.FAILED_PRECONDITION, "queue drained: 100% done, über")
    code, message = status_of(p)
    assert (code, message) == (9, "queue drained: 100% done, über")
    assert p.events()[:2] == ["heartbeat ok", response_line("t1")]
    assert p.wait_exit() == 0


def test_clean_end_right_after_the_call_starts_is_end_of_stream(service, probe):
    p = probe(service.url)
    service.wait_for_stream().end()
    assert p.wait_exit() == 0
    assert p.events() == ["heartbeat ok", "end of stream"]


def test_refusal_before_any_response_is_the_result_of_heartbeat(service, probe):
    service.refuse(grpc.StatusCode.PERMISSION_DENIED, "workers of queue q are not welcome")
    p = probe(service.url)
    code, message = status_of(p, "heartbeat status")
    assert (code, message) == (7, "workers of queue q are not welcome")
    assert p.wait_exit() == 0


def test_service_stopping_mid_stream_fails_the_stream(service, probe):
    p = probe(service.url)
    stream = service.wait_for_stream()
    stream.push(pb.HeartbeatResponse(task_id="t1"))
    p.wait_for(re.escape(response_line("t1")))
    service.stop(grace=0)
    code, _ = status_of(p)
    assert code == 14
    assert p.wait_exit() == 0


def test_dropping_the_client_cancels_the_call(service, probe):
    p = probe(service.url)
    p.command("send w q")
    stream = service.wait_for_stream()
    stream.wait_for_requests(1)
    p.wait_for("heartbeat ok")
    p.command("drop")
    p.wait_for("dropped")
    p.wait_for("outgoing stream released")
    stream.wait_done()
    assert stream.cancelled
    assert p.proc.poll() is None, "the drop, not the end of the program, must end the call"
    p.end_input()
    assert p.wait_exit() == 0
    assert p.proc.stderr.read() == ""


def test_large_request_goes_out_whole_under_flow_control(service, probe):
    p = probe(service.url)
    p.command("send-big 3000000")
    p.command("send after")
    stream = service.wait_for_stream()
    requests = stream.wait_for_requests(2)
    assert len(requests[0].worker_id) == 3000000
    assert requests[1].worker_id == "after"


def test_every_resolved_address_is_tried_in_order(service, probe):
    # localhost may resolve to ::1 first, where nothing listens.
    p = probe(f"http://localhost:{service.port}")
    service.wait_for_stream().end()
    assert p.wait_exit() == 0
    assert p.events() == ["heartbeat ok", "end of stream"]


def test_no_service_listening_is_a_connection_error(probe):
    p = probe(f"http://127.0.0.1:{free_port()}")
    assert p.wait_exit() == 1
    assert p.lines == ["connect error: transport error: tcp connect error: Connection refused (os error 111)"]


@pytest.mark.parametrize("url, error", [
    ("127.0.0.1:7070", "invalid URL: missing scheme: expected an absolute URL such as http://host:port"),
    ("localhost:7070", "invalid URL: missing scheme: expected an absolute URL such as http://host:port"),
    ("https://127.0.0.1:7070",
     "transport error: TLS is not supported: use an http:// URL to connect in plaintext"),
    ("http://127.0.0.1:99999", "invalid URL: invalid port number"),
])
def test_unusable_urls_are_connection_errors(probe, url, error):
    p = probe(url)
    assert p.wait_exit() == 1
    assert p.lines == [f"connect error: {error}"]


def test_connection_dropped_before_http2_setup_is_not_ready(probe):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        p = probe(f"http://127.0.0.1:{listener.getsockname()[1]}")
        conn, _ = listener.accept()
        with conn:
            conn.recv(65536)  # the client preface: connect has finished by now
    code, message = status_of(p, "heartbeat status")
    assert code == 2
    assert message.startswith("Service was not ready: transport error: ")
    assert p.wait_exit() == 0


# ---------------------------------------------------------------------------
# Against the raw HTTP/2 fault server


def start_call(h2server, probe, *commands):
    """A probe connected to the fault server, with its request headers in."""
    p = probe(h2server.url)
    for command in commands:
        p.command(command)
    conn = h2server.wait_for_connection()
    conn.wait_for_request()
    return p, conn


def test_request_headers_and_framing_on_the_wire(h2server, probe):
    p, conn = start_call(h2server, probe, "send w q", "send second q")
    headers = conn.wait_for_request()
    assert headers == {
        ":method": "POST",
        ":scheme": "http",
        ":path": "/brenlock.Brenlock/Heartbeat",
        ":authority": f"127.0.0.1:{h2server.port}",
        "content-type": "application/grpc",
        "te": "trailers",
        "user-agent": "velmora-bridge/0.1",
    }
    # Both requests went out before any response header.
    conn.wait_for_messages(2)
    assert bytes(conn.request_body).startswith(bytes.fromhex("00 00 00 00 0C") + WORKED_EXAMPLE)
    assert [flag for flag, _ in conn.messages()] == [0, 0]
    conn.send_headers()
    conn.send_trailers(grpc_status=0)
    assert p.wait_exit() == 0
    assert p.events() == ["heartbeat ok", "end of stream"]


def test_compressed_flag_fails_with_internal(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    conn.send_data(grpc_frame(b"\x0a\x01\x61") + grpc_frame(b"\x0a\x01\x62", flag=1))
    assert status_of(p) == (13, "protocol error: received message with compressed-flag but no "
                                "grpc-encoding was specified")
    assert p.events()[:2] == ["heartbeat ok", response_line("a")]


def test_oversized_frame_fails_with_out_of_range_without_waiting_for_it(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    five_mib = 5 * 1024 * 1024
    # Only the prefix and a little of the message: the client must not wait
    # for (or buffer) the rest before failing.
    conn.send_data(grpc_frame(b"\x00" * 1000, length=five_mib))
    assert status_of(p) == (11, "Error, message length too large: found 5242880 bytes, "
                                "the limit is: 4194304 bytes")
    assert p.events() == ["heartbeat ok", p.events()[1]]
    assert p.wait_exit() == 0


def test_body_ending_inside_a_frame_fails_with_internal(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    conn.send_data(grpc_frame(b"\x0a\x01\x61") + grpc_frame(b"\x0a\x05hello")[:7])
    conn.send_trailers(grpc_status=0)
    assert status_of(p) == (13, "Unexpected EOF decoding stream.")
    assert p.events()[:2] == ["heartbeat ok", response_line("a")]


@pytest.mark.parametrize("http_status, content_type, code, message", [
    (503, "text/plain", 14, "grpc-status header missing, mapped from HTTP status code 503"),
    (404, "text/html", 12, "grpc-status header missing, mapped from HTTP status code 404"),
    (500, None, 2, "grpc-status header missing, mapped from HTTP status code 500"),
    (200, "text/html", 2, 'invalid content-type \\"text/html\\", expected application/grpc'),
])
def test_http_error_without_grpc_status_maps_to_a_grpc_code(h2server, probe, http_status, content_type,
                                                            code, message):
    p, conn = start_call(h2server, probe)
    conn.send_headers(status=http_status, content_type=content_type)
    # Not gRPC framing: it must never be read as a message.
    conn.send_data(b"\x00\x00\x00\x00\x02ok upstream unavailable", end_stream=True)
    assert status_of(p) == (code, message)
    assert p.events()[0] == "heartbeat ok"
    assert len(p.events()) == 2


def test_goaway_before_the_call_means_not_ready(probe):
    with H2FaultServer(goaway_at_start=True) as server:
        p = probe(server.url)
        code, message = status_of(p, "heartbeat status")
        assert code == 2
        assert message.startswith("Service was not ready: transport error: ")
        # h2 may follow with a second GOAWAY (it rejects the client's preface
        # once closed): whichever the client saw last is named.
        assert "GOAWAY" in message
        assert p.wait_exit() == 0


def test_two_messages_in_one_data_frame_come_back_in_order(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    conn.send_data(grpc_frame(b"\x0a\x02t1\x28\x01") + grpc_frame(b"\x0a\x02t2\x28\x02"))
    conn.send_trailers(grpc_status=0)
    assert p.wait_exit() == 0
    assert p.events() == ["heartbeat ok", response_line("t1", "Assign"), response_line("t2", "Delete"),
                          "end of stream"]


def test_frame_split_one_byte_per_data_frame(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    conn.send_data(grpc_frame(b"\x0a\x02t1\x22\x02ls") + grpc_frame(b""), frame_size=1)
    conn.send_trailers(grpc_status=0)
    assert p.wait_exit() == 0
    assert p.events() == ["heartbeat ok", response_line("t1", "Ack", '["ls"]'), response_line(""),
                          "end of stream"]


def test_server_vanishing_mid_stream_fails_the_stream(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    conn.send_data(grpc_frame(b"\x0a\x02t1"))
    p.wait_for(re.escape(response_line("t1")))
    conn.vanish()
    code, message = status_of(p)
    assert code == 14
    assert message.startswith("connection lost: transport error: ")
    assert p.wait_exit() == 0


def test_undecodable_response_fails_with_the_codec_error(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    conn.send_data(grpc_frame(b"\x0a\x02t1\x2a\x00"))  # operation with wire type 2
    assert status_of(p) == (13, "failed to decode Protobuf message: HeartbeatResponse.operation: "
                                "invalid wire type: LengthDelimited (expected Varint)")
    assert conn.wait_for_reset() == 8  # CANCEL: the client gives the call up


def test_trailers_only_refusal_with_percent_encoded_message(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers(extra=[("grpc-status", "16"), ("grpc-message", "bad%20token%3A%20%C3%BC"),
                             ("x-reason", "expired")], end_stream=True)
    match = p.wait_for(r"heartbeat status (\d+) (.*)")
    assert match.group(1) == "16"
    assert match.group(2) == ('status: Unauthenticated (16), message: "bad token: ü", details: [], '
                              'metadata: {"x-reason": "expired"}')


def test_stream_reset_by_the_service_fails_the_stream(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    conn.reset(error_code=7)  # REFUSED_STREAM
    code, message = status_of(p)
    assert code == 14
    assert "REFUSED_STREAM" in message


def test_message_of_four_mib_is_received(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    task_id = "x" * (4 * 1024 * 1024 - 5)
    message = pb.HeartbeatResponse(task_id=task_id).SerializeToString()
    assert len(message) == 4 * 1024 * 1024
    # Far beyond the client's receive window: it only arrives if the client
    # keeps reopening its window as it reads.
    assert conn.send_data(grpc_frame(message) + grpc_frame(b"\x0a\x04last"), timeout=30)
    conn.send_trailers(grpc_status=0)
    assert p.wait_exit(30) == 0
    events = p.events()
    assert events[1] == response_line(task_id)
    assert events[2:] == [response_line("last"), "end of stream"]


def test_outgoing_stream_is_pulled_only_as_flow_control_allows():
    with H2FaultServer(initial_window=64, auto_window=False) as server:
        p = Probe(server.url)
        try:
            p.command("send-many 50 r")
            conn = server.wait_for_connection()
            conn.wait_for_request()
            # Each framed request is 18 bytes: three and a bit fill the window.
            deadline = time.monotonic() + DEFAULT_TIMEOUT
            while len(conn.request_body) < 64:
                assert time.monotonic() < deadline, "the window was never filled"
                time.sleep(0.01)
            p.wait_for(r"pull 4$")
            pulls = [int(line.split()[1]) for line in p.lines if line.startswith("pull ")]
            assert max(pulls) <= 5, f"pulled {max(pulls)} requests into a 64-byte window"

            conn.open_window(1 << 20)
            messages = conn.wait_for_messages(50)
            assert [pb.HeartbeatRequest.FromString(m).worker_id for _, m in messages] == \
                [f"r{i}" for i in range(50)]
        finally:
            p.close()


def test_dropping_the_client_resets_the_stream_and_closes_the_connection(h2server, probe):
    p, conn = start_call(h2server, probe, "send w q")
    conn.send_headers()
    p.wait_for("heartbeat ok")
    p.command("drop")
    p.wait_for("dropped")
    p.wait_for("outgoing stream released")
    assert conn.wait_for_reset() == 8  # CANCEL
    conn.wait_closed()
    assert conn.goaway_code == 0
    assert p.proc.poll() is None
    p.end_input()
    assert p.wait_exit() == 0
    assert p.proc.stderr.read() == ""


def test_http2_protocol_error_of_the_service_fails_the_stream(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    conn.send_data(grpc_frame(b"\x0a\x02t1"))
    p.wait_for(re.escape(response_line("t1")))
    conn.send_raw(bytes(9))  # a DATA frame on stream 0: a connection error
    code, message = status_of(p)
    assert code == 13
    assert "PROTOCOL_ERROR" in message
    assert p.wait_exit() == 0


def test_oversized_response_headers_fail_the_call(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers(extra=[(f"x-filler-{i}", "v" * 1000) for i in range(80)])
    code, message = status_of(p, "heartbeat status")
    assert (code, message) == (13, "response header block larger than 65536 bytes")
    assert p.wait_exit() == 0


def test_goaway_refusing_the_open_stream_fails_it(h2server, probe):
    p, conn = start_call(h2server, probe)
    conn.send_headers()
    p.wait_for("heartbeat ok")
    conn.goaway(error_code=0, last_stream_id=0, additional_data=b"maintenance")
    code, message = status_of(p)
    assert code == 14
    assert message.startswith("stream refused: the service is going away: NO_ERROR (0)")
    assert "maintenance" in message
    assert p.wait_exit() == 0
