"""A fake brenlock service for end-to-end tests: a real grpcio server that the
test steers call by call.

    with FakeService() as service:          # 127.0.0.1, port 0
        start_bridge(service.url)
        stream = service.wait_for_stream()
        stream.wait_for_requests(1)          # decoded HeartbeatRequest objects
        stream.push(pb.HeartbeatResponse(task_id="t1", operation=pb.Assign, cmd=["true"]))
        stream.end(grpc.StatusCode.UNAVAILABLE, "going down")

Every Heartbeat call becomes a FakeStream: it records each request (decoded
with classes generated from proto/brenlock.proto, and as raw bytes), and
sends what the test pushes (message objects or raw bytes) in order. The
service can refuse new calls with a status, and can be stopped and started
again on the same port. Everything is safe to use from any thread.

The handler is registered on raw bytes (no serializers), so a test can push
bytes that are not a valid message, and requests are recorded exactly as
they arrived.
"""

from __future__ import annotations

import queue
import sys
import threading
from concurrent import futures
from pathlib import Path

import grpc

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools" / "devservice"))
import brenlock_classes  # noqa: E402  (protoc-generated classes, cached per schema)

pb = brenlock_classes.load()

DEFAULT_TIMEOUT = 20.0
SERVICE = "brenlock.Brenlock"
METHOD = "Heartbeat"

_END = object()


class FakeStream:
    """One Heartbeat call as the service sees it."""

    def __init__(self, index: int, context, cond: threading.Condition):
        self.index = index
        self._context = context
        self._cond = cond
        self._outbox = queue.Queue()
        self.metadata = dict(context.invocation_metadata())
        self.raw_requests: list[bytes] = []
        self.requests: list = []
        self.requests_ended = False   # the client half-closed, cancelled or vanished
        self.done = False             # the call is over, for whatever reason
        self.ended_by_service = False

    # -- what the worker sent --------------------------------------------------

    def wait_for_requests(self, count: int, timeout: float = DEFAULT_TIMEOUT) -> list:
        """Waits until `count` requests arrived on this call; returns all so far."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.requests) >= count, timeout):
                raise TimeoutError(f"stream {self.index}: {len(self.requests)} of {count} requests arrived")
            return list(self.requests)

    def wait_done(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        """Waits until the call is over (ended here, or cancelled by the client)."""
        with self._cond:
            if not self._cond.wait_for(lambda: self.done, timeout):
                raise TimeoutError(f"stream {self.index} is still open")

    @property
    def cancelled(self) -> bool:
        """The call ended without the service ending it (client drop, lost connection)."""
        with self._cond:
            return self.done and not self.ended_by_service

    # -- what the service sends ------------------------------------------------

    def push(self, response) -> None:
        """Sends a HeartbeatResponse (message object) or raw message bytes."""
        data = response if isinstance(response, (bytes, bytearray)) else response.SerializeToString()
        self._outbox.put(bytes(data))

    def end(self, code: grpc.StatusCode = grpc.StatusCode.OK, message: str = "",
            trailing_metadata=()) -> None:
        """Ends the call after everything pushed before, with this status."""
        self._outbox.put((_END, code, message, tuple(trailing_metadata)))

    # -- internals -------------------------------------------------------------

    def _record(self, raw: bytes) -> None:
        decoded = pb.HeartbeatRequest.FromString(raw)
        with self._cond:
            self.raw_requests.append(raw)
            self.requests.append(decoded)
            self._cond.notify_all()

    def _read_requests(self, request_iterator) -> None:
        try:
            for raw in request_iterator:
                self._record(raw)
        except Exception:  # noqa: BLE001  (a cancelled call ends the iterator with an error)
            pass
        with self._cond:
            self.requests_ended = True
            self._cond.notify_all()

    def _mark_done(self) -> None:
        with self._cond:
            self.done = True
            self._cond.notify_all()

    def _responses(self):
        while True:
            try:
                item = self._outbox.get(timeout=0.05)
            except queue.Empty:
                if not self._context.is_active():
                    return
                continue
            if isinstance(item, tuple) and item and item[0] is _END:
                _, code, message, trailing = item
                with self._cond:
                    self.ended_by_service = True
                if trailing:
                    self._context.set_trailing_metadata(trailing)
                if code != grpc.StatusCode.OK:
                    self._context.set_code(code)
                    self._context.set_details(message)
                return
            yield item


class FakeService:
    """A grpcio brenlock service on 127.0.0.1. `port` 0 picks a free port;
    the chosen one stays the service's port across stop() and start().
    `send_headers_at_start` sends the response headers as soon as a call
    arrives (else they go with the first response or the status, as grpcio
    does by default)."""

    def __init__(self, port: int = 0, send_headers_at_start: bool = True):
        self._cond = threading.Condition()
        self._server = None
        self._refusal = None
        self._send_headers_at_start = send_headers_at_start
        self.streams: list[FakeStream] = []
        self.port = port
        self.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # -- life cycle ------------------------------------------------------------

    def start(self) -> None:
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
        handler = grpc.stream_stream_rpc_method_handler(self._heartbeat)
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, {METHOD: handler}),))
        port = server.add_insecure_port(f"127.0.0.1:{self.port}")
        if port == 0:
            raise OSError(f"cannot listen on 127.0.0.1:{self.port}")
        server.start()
        with self._cond:
            self.port = port
            self._server = server

    def stop(self, grace: float | None = None) -> None:
        """Stops listening. Open calls are cancelled (status 14 after a GOAWAY),
        after `grace` seconds when given."""
        with self._cond:
            server, self._server = self._server, None
        if server is not None:
            server.stop(grace).wait()

    def restart(self, grace: float | None = None) -> None:
        self.stop(grace)
        self.start()

    def close(self) -> None:
        self.stop()

    def __enter__(self) -> "FakeService":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- calls -----------------------------------------------------------------

    def refuse(self, code: grpc.StatusCode, message: str) -> None:
        """Refuses every new call at once with this status, until allow()."""
        with self._cond:
            self._refusal = (code, message)

    def allow(self) -> None:
        with self._cond:
            self._refusal = None

    def wait_for_stream(self, index: int | None = None, timeout: float = DEFAULT_TIMEOUT) -> FakeStream:
        """The index-th call (counting from 0), waiting for it; by default the
        next call that has not been returned by this method yet."""
        with self._cond:
            if index is None:
                index = getattr(self, "_next_index", 0)
            if not self._cond.wait_for(lambda: len(self.streams) > index, timeout):
                raise TimeoutError(f"call {index} did not arrive ({len(self.streams)} so far)")
            self._next_index = index + 1
            return self.streams[index]

    @property
    def current_stream(self) -> FakeStream:
        with self._cond:
            if not self.streams:
                raise LookupError("no call has arrived")
            return self.streams[-1]

    def push(self, response) -> None:
        """Pushes to the latest call."""
        self.current_stream.push(response)

    def end_stream(self, code: grpc.StatusCode = grpc.StatusCode.OK, message: str = "") -> None:
        """Ends the latest call."""
        self.current_stream.end(code, message)

    @property
    def requests(self) -> list:
        """Every request received, over all calls, in arrival order per call."""
        with self._cond:
            return [request for stream in self.streams for request in stream.requests]

    def wait_for_requests(self, count: int, timeout: float = DEFAULT_TIMEOUT) -> list:
        with self._cond:
            def enough():
                return sum(len(stream.requests) for stream in self.streams) >= count
            if not self._cond.wait_for(enough, timeout):
                raise TimeoutError(f"fewer than {count} requests arrived")
            return [request for stream in self.streams for request in stream.requests]

    # -- the handler -----------------------------------------------------------

    def _heartbeat(self, request_iterator, context):
        with self._cond:
            refusal = self._refusal
        if refusal is not None:
            context.abort(*refusal)
        with self._cond:
            stream = FakeStream(len(self.streams), context, self._cond)
            self.streams.append(stream)
            self._cond.notify_all()
        context.add_callback(stream._mark_done)
        threading.Thread(target=stream._read_requests, args=(request_iterator,), daemon=True).start()
        if self._send_headers_at_start:
            context.send_initial_metadata(())
        yield from stream._responses()
