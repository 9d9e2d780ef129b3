"""A raw HTTP/2 server (python3-h2) that plays a misbehaving gRPC service.

Where a real gRPC server only ever sends well-formed responses, this one lets a
test write every frame of the response itself: headers with any status, gRPC
frames with any flag or length, split across DATA frames however the test
likes, trailers or none, a stream reset, or the socket closed mid-stream.

Usage, in-process from pytest:

    with H2FaultServer() as server:            # 127.0.0.1, port 0
        start_client(f"http://127.0.0.1:{server.port}")
        conn = server.wait_for_connection()
        conn.wait_for_request()
        conn.send_headers()
        conn.send_data(grpc_frame(b"..."))
        conn.send_trailers(grpc_status=0)

A reader thread per connection feeds h2 and records what the client does
(request headers, request body, RST_STREAM, GOAWAY, end of connection); the
test drives the response from its own thread. All h2 access is under a lock.
"""

import socket
import struct
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

DEFAULT_TIMEOUT = 10.0


def grpc_frame(payload: bytes, flag: int = 0, length: int = None) -> bytes:
    """One gRPC length-prefixed message; `length` overrides the prefix."""
    if length is None:
        length = len(payload)
    return struct.pack(">BI", flag, length) + payload


def split_grpc_frames(body: bytes):
    """The complete messages in a request body, and the bytes left over."""
    messages = []
    offset = 0
    while len(body) - offset >= 5:
        flag, length = struct.unpack_from(">BI", body, offset)
        if len(body) - offset - 5 < length:
            break
        messages.append((flag, body[offset + 5:offset + 5 + length]))
        offset += 5 + length
    return messages, body[offset:]


class ServerConnection:
    """One accepted client connection and its first request stream."""

    def __init__(self, sock, initial_window=None, auto_window=True, goaway_at_start=False):
        self._sock = sock
        self._auto_window = auto_window
        self._cond = threading.Condition()
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self._conn = h2.connection.H2Connection(config=config)
        if initial_window is not None:
            self._conn.local_settings = h2.settings.Settings(
                client=False,
                initial_values={
                    h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: initial_window,
                    h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100,
                })
        self.stream_id = None
        self.request_headers = None
        self.request_body = bytearray()
        self.request_ended = False
        self.reset_code = None          # error code of the client's RST_STREAM
        self.goaway_code = None         # error code of the client's GOAWAY
        self.client_closed = False      # the client closed its side of the socket
        self.failure = None
        with self._cond:
            self._conn.initiate_connection()
            if goaway_at_start:
                # In the same write as SETTINGS: the client learns both at once.
                self._conn.close_connection(error_code=0)
            self._flush_locked()
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    # -- what the client did -------------------------------------------------

    def wait_for_request(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the request headers; returns them as a dict."""
        self._wait(lambda: self.request_headers is not None, timeout, "request headers")
        return dict(self.request_headers)

    def wait_for_messages(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until the request body holds `count` complete gRPC messages;
        returns all of them as (flag, payload) pairs."""
        def enough():
            return len(split_grpc_frames(bytes(self.request_body))[0]) >= count
        self._wait(enough, timeout, f"{count} request messages")
        with self._cond:
            return split_grpc_frames(bytes(self.request_body))[0]

    def messages(self):
        with self._cond:
            return split_grpc_frames(bytes(self.request_body))[0]

    def wait_for_reset(self, timeout=DEFAULT_TIMEOUT):
        self._wait(lambda: self.reset_code is not None, timeout, "RST_STREAM from the client")
        return self.reset_code

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the client to close the connection."""
        self._wait(lambda: self.client_closed, timeout, "the client to close the connection")

    # -- what the server sends -----------------------------------------------

    def send_headers(self, status=200, content_type="application/grpc", extra=(), end_stream=False):
        headers = [(":status", str(status))]
        if content_type is not None:
            headers.append(("content-type", content_type))
        headers.extend(extra)
        with self._cond:
            self._conn.send_headers(self.stream_id, headers, end_stream=end_stream)
            self._flush_locked()

    def send_data(self, data: bytes, end_stream=False, frame_size=None, timeout=DEFAULT_TIMEOUT):
        """Sends `data` as DATA frames of at most `frame_size` bytes, waiting
        for the client's flow-control window as needed. Returns False if the
        stream or connection ended before everything was sent."""
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while True:
            with self._cond:
                if self._stream_gone_locked():
                    return False
                if not view and not end_stream:
                    return True
                window = self._conn.local_flow_control_window(self.stream_id)
                limit = min(window, self._conn.max_outbound_frame_size)
                if frame_size is not None:
                    limit = min(limit, frame_size)
                if limit > 0 or not view:
                    chunk = view[:limit]
                    view = view[len(chunk):]
                    last = not view
                    self._conn.send_data(self.stream_id, bytes(chunk), end_stream=end_stream and last)
                    self._flush_locked()
                    if last:
                        return True
                    continue
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("flow-control window stayed closed")
                self._cond.wait(remaining)

    def send_message(self, payload: bytes, flag=0, end_stream=False):
        return self.send_data(grpc_frame(payload, flag), end_stream=end_stream)

    def send_trailers(self, grpc_status=0, grpc_message=None, extra=()):
        trailers = [("grpc-status", str(grpc_status))]
        if grpc_message is not None:
            trailers.append(("grpc-message", grpc_message))
        trailers.extend(extra)
        with self._cond:
            self._conn.send_headers(self.stream_id, trailers, end_stream=True)
            self._flush_locked()

    def reset(self, error_code=h2.errors.ErrorCodes.INTERNAL_ERROR):
        with self._cond:
            self._conn.reset_stream(self.stream_id, error_code=error_code)
            self._flush_locked()

    def goaway(self, error_code=0, last_stream_id=None, additional_data=None):
        with self._cond:
            self._conn.close_connection(error_code=error_code, last_stream_id=last_stream_id,
                                        additional_data=additional_data)
            self._flush_locked()

    def send_raw(self, data: bytes):
        """Writes bytes to the socket as they are, past h2's checks."""
        with self._cond:
            self._flush_locked()
            self._sock.sendall(data)

    def open_window(self, increment):
        """Lets the client send `increment` more request bytes (when the
        server was made with auto_window=False)."""
        with self._cond:
            self._conn.increment_flow_control_window(increment, stream_id=self.stream_id)
            self._conn.increment_flow_control_window(increment)
            self._flush_locked()

    def vanish(self):
        """Closes the socket at once, with no GOAWAY: the server is gone."""
        with self._cond:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
            self.client_closed = True
            self._cond.notify_all()

    # -- internals -----------------------------------------------------------

    def _wait(self, predicate, timeout, what):
        with self._cond:
            if not self._cond.wait_for(lambda: predicate() or self.failure is not None, timeout):
                raise TimeoutError(f"timed out waiting for {what}")
            if not predicate():
                raise AssertionError(f"connection failed while waiting for {what}: {self.failure}")

    def _stream_gone_locked(self):
        return self.client_closed or self.reset_code is not None or self.failure is not None

    def _flush_locked(self):
        data = self._conn.data_to_send()
        if data:
            try:
                self._sock.sendall(data)
            except OSError as error:
                self.failure = error
                self._cond.notify_all()

    def _read_loop(self):
        while True:
            try:
                data = self._sock.recv(65536)
            except OSError:
                data = b""
            with self._cond:
                if not data:
                    self.client_closed = True
                    self._cond.notify_all()
                    return
                try:
                    events = self._conn.receive_data(data)
                except h2.exceptions.ProtocolError as error:
                    self.failure = error
                    self._flush_locked()
                    self._cond.notify_all()
                    return
                for event in events:
                    self._handle_locked(event)
                self._flush_locked()
                self._cond.notify_all()

    def _handle_locked(self, event):
        if isinstance(event, h2.events.RequestReceived):
            if self.stream_id is None:
                self.stream_id = event.stream_id
                self.request_headers = list(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            if event.stream_id == self.stream_id:
                self.request_body.extend(event.data)
            if self._auto_window:
                self._conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id == self.stream_id:
                self.request_ended = True
        elif isinstance(event, h2.events.StreamReset):
            if event.stream_id == self.stream_id:
                self.reset_code = event.error_code
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway_code = event.error_code

    def close(self):
        with self._cond:
            try:
                self._sock.close()
            except OSError:
                pass


class H2FaultServer:
    """Listens on 127.0.0.1 (port 0) and wraps each accepted connection in a
    ServerConnection. `initial_window` sets the stream flow-control window
    the server grants; `auto_window=False` stops it from reopening windows
    on its own (see ServerConnection.open_window). `goaway_at_start` sends
    GOAWAY right after the server's SETTINGS, refusing any request."""

    def __init__(self, initial_window=None, auto_window=True, goaway_at_start=False):
        self._initial_window = initial_window
        self._auto_window = auto_window
        self._goaway_at_start = goaway_at_start
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._cond = threading.Condition()
        self._connections = []
        self._closed = False
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection = ServerConnection(sock, self._initial_window, self._auto_window, self._goaway_at_start)
            with self._cond:
                if self._closed:
                    connection.close()
                    return
                self._connections.append(connection)
                self._cond.notify_all()

    def wait_for_connection(self, index=0, timeout=DEFAULT_TIMEOUT):
        """The index-th accepted connection, waiting for it."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._connections) > index, timeout):
                raise TimeoutError("no client connected")
            return self._connections[index]

    def close(self):
        with self._cond:
            self._closed = True
            connections = list(self._connections)
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for connection in connections:
            connection.close()
        self._acceptor.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
