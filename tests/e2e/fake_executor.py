#!/usr/bin/python3
"""A scriptable stand-in for velmora-executor, and the executor wire format.

Installed as `velmora-executor` first on PATH (see `install`), it takes the
executor command line, records what happens to it as JSON lines, connects to
the registration address and answers requests as the test configures it.
Imported, it offers the frame and message encoding for tests that play
either side of an executor connection.

Configuration. Each setting is looked up, first match wins, in:
  1. the JSON object in the file named by FAKE_EXECUTOR_CONFIG, under
     "by_id" -> "<id>" -> key, then at its top level (the file is read again
     at start and for every request, so a test can change it meanwhile);
  2. the environment: FAKE_EXECUTOR_<KEY>_<id>, then FAKE_EXECUTOR_<KEY>.
Keys (lower case in the file, upper case in the environment):
  mode           serve (default): answer every request;
                 die_before_connect: exit with exit_status without connecting;
                 connect_then_die: connect, then exit with exit_status;
                 never_answer: record requests, never answer;
                 garbage: answer every request with garbage_hex's bytes;
                 close_on_request: close the connection when a request arrives;
                 partial_then_close: send half a response frame, then close.
  phase          answered phase (default 6); any 32-bit value, negative too
  reason         answered reason; absent when not set
  sleep          seconds to wait before answering (default 0)
  exit_status    status of the dying modes (default 3)
  connect_delay  seconds to wait before connecting (default 0)
  garbage_hex    bytes of the garbage mode (default: a 3-byte frame)
FAKE_EXECUTOR_LOG names the file that receives one JSON object per line:
  {"event": "start", "pid", "id", "argv"}, {"event": "connecting", "pid", "id"}
  (written before connecting, so it always precedes the bridge's accept),
  {"event": "connected", "pid", "id"},
  {"event": "request", "pid", "id", "cmd"}, {"event": "answered", "pid", "id",
  "phase", "reason"}.
The fake dies with its parent and exits when its connection closes.
"""

import ctypes
import json
import os
import shutil
import socket
import struct
import sys
import time
from pathlib import Path

MAX_FRAME = 8_388_608


# --- wire format -------------------------------------------------------------

def frame(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload


def encode_request(cmd) -> bytes:
    """A whole ExecutorRequest frame."""
    payload = struct.pack("<Q", len(cmd))
    for arg in cmd:
        data = arg.encode() if isinstance(arg, str) else bytes(arg)
        payload += struct.pack("<Q", len(data)) + data
    return frame(payload)


def encode_response(phase: int, reason=None) -> bytes:
    """A whole ExecutorResponse frame."""
    payload = struct.pack("<i", phase)
    if reason is None:
        payload += b"\x00"
    else:
        data = reason.encode()
        payload += b"\x01" + struct.pack("<Q", len(data)) + data
    return frame(payload)


def decode_request(payload: bytes):
    (count,) = struct.unpack_from("<Q", payload, 0)
    offset, cmd = 8, []
    for _ in range(count):
        (length,) = struct.unpack_from("<Q", payload, offset)
        offset += 8
        cmd.append(payload[offset:offset + length].decode())
        offset += length
    return cmd


def decode_response(payload: bytes):
    """(phase, reason or None)."""
    (phase,) = struct.unpack_from("<i", payload, 0)
    if payload[4] == 0:
        return phase, None
    (length,) = struct.unpack_from("<Q", payload, 5)
    return phase, payload[13:13 + length].decode()


def recv_exact(sock: socket.socket, count: int):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock: socket.socket):
    """The next payload, or None when the stream ends."""
    head = recv_exact(sock, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    if length > MAX_FRAME:
        raise ValueError(f"frame of {length} bytes")
    return recv_exact(sock, length)


# --- installing the fake -----------------------------------------------------

def install(directory) -> Path:
    """Puts this script into `directory` as an executable `velmora-executor`."""
    target = Path(directory) / "velmora-executor"
    shutil.copyfile(__file__, target)
    target.chmod(0o755)
    return target


def read_records(log_path):
    path = Path(log_path)
    if not path.exists():
        return []
    records = []
    for line in path.read_text().splitlines():
        if line.strip():
            records.append(json.loads(line))
    return records


# --- the fake executor -------------------------------------------------------

class Settings:
    def __init__(self, executor_id: str):
        self.executor_id = executor_id

    def get(self, key: str, default=None):
        config_path = os.environ.get("FAKE_EXECUTOR_CONFIG")
        if config_path and os.path.exists(config_path):
            try:
                config = json.loads(Path(config_path).read_text() or "{}")
            except ValueError:
                config = {}
            by_id = config.get("by_id", {}).get(self.executor_id, {})
            if key in by_id:
                return by_id[key]
            if key in config:
                return config[key]
        name = "FAKE_EXECUTOR_" + key.upper()
        for variable in (f"{name}_{self.executor_id}", name):
            if variable in os.environ:
                return os.environ[variable]
        return default


def record(event: str, executor_id: str, **fields):
    log_path = os.environ.get("FAKE_EXECUTOR_LOG")
    if not log_path:
        return
    line = json.dumps({"event": event, "pid": os.getpid(), "id": executor_id, **fields}) + "\n"
    fd = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def die_with_parent():
    parent = os.getppid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


def connect(address: str) -> socket.socket:
    host, _, port = address.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return socket.create_connection((host, int(port)))


def wait_for_close(sock: socket.socket):
    while True:
        try:
            if not sock.recv(65536):
                return
        except OSError:
            return


def serve(sock: socket.socket, settings: Settings, executor_id: str):
    while True:
        try:
            payload = read_frame(sock)
        except OSError:
            return
        if payload is None:
            return
        record("request", executor_id, cmd=decode_request(payload))
        mode = settings.get("mode", "serve")
        if mode == "never_answer":
            continue
        if mode == "close_on_request":
            return
        time.sleep(float(settings.get("sleep", 0)))
        if mode == "garbage":
            sock.sendall(bytes.fromhex(settings.get("garbage_hex", "00000003616263")))
            continue
        phase = int(settings.get("phase", 6))
        reason = settings.get("reason")
        response = encode_response(phase, reason)
        if mode == "partial_then_close":
            sock.sendall(response[: len(response) // 2])
            return
        sock.sendall(response)
        record("answered", executor_id, phase=phase, reason=reason)


def main(argv):
    die_with_parent()
    if len(argv) != 5 or argv[1] != "--executor-registration-addr" or argv[3] != "--id":
        sys.stderr.write("fake velmora-executor: unexpected command line %r\n" % (argv,))
        record("start", "?", argv=argv)
        return 2
    address, executor_id = argv[2], argv[4]
    settings = Settings(executor_id)
    record("start", executor_id, argv=argv)
    mode = settings.get("mode", "serve")
    exit_status = int(settings.get("exit_status", 3))
    if mode == "die_before_connect":
        return exit_status
    time.sleep(float(settings.get("connect_delay", 0)))
    record("connecting", executor_id)
    sock = connect(address)
    record("connected", executor_id)
    if mode == "connect_then_die":
        return exit_status
    serve(sock, settings, executor_id)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
