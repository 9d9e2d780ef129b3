#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/. The seeds
are encoded by hand, so each shows one feature of the format exactly (valid
messages of every kind, and the boundaries the decoders must refuse).
Run it again after changing it; libFuzzer finds the rest."""

import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent


def varint(value: int) -> bytes:
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def key(field: int, wire: int) -> bytes:
    return varint(field << 3 | wire)


def text(field: int, data) -> bytes:
    data = data.encode() if isinstance(data, str) else data
    return key(field, 2) + varint(len(data)) + data


def response(task_id="t1", namespace="ns", workflow_id="wf", cmd=(), operation=None) -> bytes:
    out = text(1, task_id) + text(2, namespace) + text(3, workflow_id)
    for arg in cmd:
        out += text(4, arg)
    if operation is not None:
        out += key(5, 0) + varint(operation)
    return out


def grpc_frame(message: bytes, flag: int = 0, length=None) -> bytes:
    return bytes([flag]) + struct.pack(">I", len(message) if length is None else length) + message


def heartbeat_seeds():
    assign = response("task-7", "prod", "wf-1", ["pyquern-fast-execute", "--dest-dir", ".", "--", "echo", "hi"], 1)
    yield "ack", grpc_frame(response(operation=0))
    yield "ack_without_operation", grpc_frame(response())
    yield "assign", grpc_frame(assign)
    yield "delete", grpc_frame(response("task-7", operation=2))
    yield "unknown_operation", grpc_frame(response(operation=3))
    yield "negative_operation", grpc_frame(response(operation=-1))
    yield "three_messages", grpc_frame(assign) + grpc_frame(response(operation=0)) + grpc_frame(response(operation=2))
    yield "empty_message", grpc_frame(b"")
    yield "unknown_fields", grpc_frame(
        key(9, 0) + varint(300) + key(10, 1) + b"\0" * 8 + key(11, 5) + b"\0" * 4 + text(12, "x")
        + key(13, 3) + key(14, 0) + varint(1) + key(13, 4) + response(operation=1, cmd=["true"]))
    yield "nested_groups", grpc_frame(b"".join(key(20, 3) for _ in range(101)) + b"".join(key(20, 4) for _ in range(101)))
    yield "not_utf8", grpc_frame(text(1, b"\xff\xfe") + key(5, 0) + varint(1))
    yield "operation_as_text", grpc_frame(text(5, "1"))
    yield "ten_byte_varint", grpc_frame(key(5, 0) + b"\xff" * 9 + b"\x01")
    yield "compressed_flag", grpc_frame(response(), flag=1)
    yield "bad_flag", grpc_frame(response(), flag=2)
    yield "over_the_limit", grpc_frame(b"", length=4 * 1024 * 1024 + 1)
    yield "cut_in_prefix", grpc_frame(response())[:3]
    yield "cut_in_message", grpc_frame(assign)[:20]


def executor_frame(payload: bytes, length=None) -> bytes:
    return struct.pack(">I", len(payload) if length is None else length) + payload


def executor_response(phase: int, reason=None) -> bytes:
    payload = struct.pack("<i", phase)
    if reason is None:
        return payload + b"\0"
    data = reason.encode() if isinstance(reason, str) else reason
    return payload + b"\1" + struct.pack("<Q", len(data)) + data


def executor_request(cmd) -> bytes:
    payload = struct.pack("<Q", len(cmd))
    for arg in cmd:
        data = arg.encode()
        payload += struct.pack("<Q", len(data)) + data
    return payload


def executor_seeds():
    yield "answer", executor_frame(executor_response(6))
    yield "answer_with_reason", executor_frame(executor_response(7, "exit status: 1"))
    yield "negative_phase", executor_frame(executor_response(-2147483648, "é"))
    yield "trailing_bytes", executor_frame(executor_response(6) + b"extra")
    yield "two_answers", executor_frame(executor_response(6)) + executor_frame(executor_response(7, "x"))
    yield "empty_payload", executor_frame(b"")
    yield "short_payload", executor_frame(b"\1\2\3")
    yield "bad_tag", executor_frame(struct.pack("<i", 6) + b"\2")
    yield "reason_cut", executor_frame(struct.pack("<i", 6) + b"\1" + struct.pack("<Q", 10) + b"abc")
    yield "huge_reason_length", executor_frame(struct.pack("<i", 6) + b"\1" + b"\xff" * 8)
    yield "not_utf8", executor_frame(executor_response(6, b"\xc0\x80"))
    yield "request", executor_frame(executor_request(["echo", "hello", ""]))
    yield "largest_prefix", executor_frame(b"", length=8_388_608)
    yield "over_the_limit", executor_frame(b"", length=8_388_609)
    yield "cut_in_prefix", b"\0\0"
    yield "cut_in_payload", executor_frame(executor_response(6, "abcdef"))[:9]


def write(name, seeds):
    directory = HERE / "corpus" / name
    directory.mkdir(parents=True, exist_ok=True)
    for seed_name, data in seeds:
        (directory / seed_name).write_bytes(data)


if __name__ == "__main__":
    write("heartbeat_response", heartbeat_seeds())
    write("executor_frames", executor_seeds())
