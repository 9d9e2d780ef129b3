"""The agent's hand-written Heartbeat codec against the protobuf library.

Python classes are generated from proto/brenlock.proto with protoc at test
time, so both sides follow the published contract. The agent's side is the
velmora-pbcodec line filter (tools/pbcodec): requests the agent encodes must
be the bytes the library writes for the same values, and responses the
library encodes must decode in the agent to the values the library parses
back, unknown fields and all.
"""

import importlib.util
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
PROTO_DIR = REPO_ROOT / "proto"
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# The response as a service built from a later schema would send it: fields
# the agent does not know, of every wire type, a group among them.
NEXT_RESPONSE_PROTO = """
syntax = "proto2";
package brenlock_next;

message Extra {
  optional string text = 1;
  optional double ratio = 2;
}

message HeartbeatResponse {
  optional string task_id = 1;
  optional string namespace = 2;
  optional string workflow_id = 3;
  repeated string cmd = 4;
  optional int32 operation = 5;
  optional int64 attempt = 6;
  optional fixed64 deadline = 7;
  optional bytes token = 8;
  optional Extra extra = 9;
  optional fixed32 flags = 10;
  repeated int32 weights = 11 [packed = true];
  optional group Legacy = 12 {
    optional string note = 1;
    optional Extra inner = 2;
    optional group Deeper = 3 { optional sint32 level = 1; }
  }
  optional sint64 offset = 536870911;
}
"""


def _load_module(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    out = tmp_path_factory.mktemp("generated")
    (out / "brenlock_next.proto").write_text(NEXT_RESPONSE_PROTO)
    subprocess.run(
        ["protoc", f"--python_out={out}", f"-I{PROTO_DIR}", f"-I{out}",
         "brenlock.proto", "brenlock_next.proto"],
        check=True, timeout=60)

    class Modules:
        current = _load_module(out / "brenlock_pb2.py", "brenlock_pb2")
        next = _load_module(out / "brenlock_next_pb2.py", "brenlock_next_pb2")

    return Modules


def run_pbcodec(command, lines):
    bin_dir = os.environ.get("VELMORA_BIN_DIR", str(REPO_ROOT / "build" / "bin"))
    tool = Path(bin_dir) / "velmora-pbcodec"
    assert tool.exists(), f"{tool} is not built"
    result = subprocess.run(
        [str(tool), command], input="".join(line + "\n" for line in lines),
        capture_output=True, encoding="utf-8", timeout=120, check=True)
    # Not splitlines(): decoded text may hold U+2028 or U+0085.
    outputs = result.stdout.split("\n")[:-1]
    assert len(outputs) == len(lines), result.stderr
    return outputs


# ---------------------------------------------------------------------------
# Requests: the agent encodes, the library checks


def hex_text(text):
    return text.encode("utf-8").hex() or "-"


def request_line(request):
    tokens = [hex_text(request.worker_id), hex_text(request.queue_id)]
    if request.HasField("capacity"):
        c = request.capacity
        tokens.append(f"{c.execution_count},{c.execution_limit},{c.backlog_count},{c.backlog_limit}")
    else:
        tokens.append("none")
    tokens.append(str(len(request.task_statuses)))
    for s in request.task_statuses:
        tokens += [hex_text(s.task_id), hex_text(s.namespace), hex_text(s.workflow_id),
                   str(s.phase), hex_text(s.reason)]
    return " ".join(tokens)


def agent_encodes(requests):
    return [bytes.fromhex(line) for line in run_pbcodec("encode-request", [request_line(r) for r in requests])]


TEXTS = ["", "w", "t1", "ns", "caf\u00e9", "\u20ac", "\U0001f600", "\u65e5\u672c\u8a9e",
         "a\u0301", "line\u2028break", "nul\x00inside", 'quote"back\\slash', "\t\n\r", "\x7f\x85",
         "x" * 200, "\U0010ffff"]
NUMBERS = [0, 1, 3, 5, 6, 7, 127, 128, -1, -2, INT32_MIN, INT32_MAX]


def random_request(pb, rng):
    request = pb.current.HeartbeatRequest(worker_id=rng.choice(TEXTS), queue_id=rng.choice(TEXTS))
    if rng.random() < 0.8:
        request.capacity.SetInParent()
        for name in ("execution_count", "execution_limit", "backlog_count", "backlog_limit"):
            setattr(request.capacity, name, rng.choice(NUMBERS) if rng.random() < 0.7 else rng.randint(INT32_MIN, INT32_MAX))
    for _ in range(rng.choice([0, 0, 1, 2, 5, 30])):
        request.task_statuses.add(task_id=rng.choice(TEXTS), namespace=rng.choice(TEXTS),
                                  workflow_id=rng.choice(TEXTS), phase=rng.choice(NUMBERS),
                                  reason=rng.choice(TEXTS))
    return request


def test_worked_example_and_edge_requests(pb):
    Request, Capacity, Status = pb.current.HeartbeatRequest, pb.current.Capacity, pb.current.TaskStatus
    worked = Request(worker_id="w", queue_id="q", capacity=Capacity(execution_limit=1, backlog_limit=5))
    zero_capacity = Request(worker_id="w")
    zero_capacity.capacity.SetInParent()
    requests = [
        worked,
        zero_capacity,
        Request(),
        Request(task_statuses=[Status(phase=-1)]),
        Request(task_statuses=[Status()]),
        Request(worker_id="\U0001f600", queue_id="\u2029",
                task_statuses=[Status(task_id="t1", namespace="ns", workflow_id="wf", phase=INT32_MIN,
                                      reason="\u00e9chec\x00")]),
        Request(capacity=Capacity(execution_count=INT32_MIN, execution_limit=INT32_MAX,
                                  backlog_count=-5, backlog_limit=1 << 14),
                task_statuses=[Status(task_id=str(i), phase=3) for i in range(1000)]),
        Request(worker_id="x" * 70000, task_statuses=[Status(reason="r" * 16381)]),
    ]
    encoded = agent_encodes(requests)
    assert encoded[0].hex(" ").upper() == "0A 01 77 12 01 71 1A 04 10 01 20 05"
    assert encoded[1] == bytes.fromhex("0a01771a00")
    assert encoded[2] == b""
    assert encoded[3] == bytes.fromhex("220b20ffffffffffffffffff01")
    for request, data in zip(requests, encoded):
        parsed = Request.FromString(data)
        assert parsed == request
        assert parsed.HasField("capacity") == request.HasField("capacity")
        assert data == request.SerializeToString()


def test_random_requests_agree_byte_for_byte(pb):
    rng = random.Random(20240611)
    requests = [random_request(pb, rng) for _ in range(400)]
    for request, data in zip(requests, agent_encodes(requests)):
        assert pb.current.HeartbeatRequest.FromString(data) == request
        assert data == request.SerializeToString(), request


# ---------------------------------------------------------------------------
# Responses: the library encodes, the agent decodes


def agent_decodes(payloads):
    return [json.loads(line) for line in run_pbcodec("decode-response", [p.hex() for p in payloads])]


def fields_of(response):
    return {"task_id": response.task_id, "namespace": response.namespace,
            "workflow_id": response.workflow_id, "cmd": list(response.cmd),
            "operation": response.operation}


def assert_agent_reads_as_library(pb, payloads):
    for payload, decoded in zip(payloads, agent_decodes(payloads)):
        assert "error" not in decoded, (payload.hex(), decoded)
        library = pb.current.HeartbeatResponse.FromString(payload)
        assert {k: decoded[k] for k in fields_of(library)} == fields_of(library), payload.hex()


def random_next_response(pb, rng):
    response = pb.next.HeartbeatResponse()
    for name in ("task_id", "namespace", "workflow_id"):
        if rng.random() < 0.8:
            setattr(response, name, rng.choice(TEXTS))
    response.cmd.extend(rng.choice(TEXTS) for _ in range(rng.choice([0, 1, 3, 8])))
    if rng.random() < 0.8:
        response.operation = rng.choice([0, 1, 2, 3, 7, -1, INT32_MIN, INT32_MAX])
    if rng.random() < 0.5:
        response.attempt = rng.randint(-(2**63), 2**63 - 1)
    if rng.random() < 0.5:
        response.deadline = rng.randint(0, 2**64 - 1)
    if rng.random() < 0.5:
        response.token = bytes(rng.randrange(256) for _ in range(rng.randint(0, 40)))
    if rng.random() < 0.5:
        response.extra.text = rng.choice(TEXTS)
    if rng.random() < 0.5:
        response.flags = rng.randint(0, 2**32 - 1)
    response.weights.extend(rng.randint(INT32_MIN, INT32_MAX) for _ in range(rng.randint(0, 4)))
    if rng.random() < 0.5:
        response.legacy.note = rng.choice(TEXTS)
        if rng.random() < 0.5:
            response.legacy.deeper.level = rng.randint(-100, 100)
    if rng.random() < 0.3:
        response.offset = rng.randint(-(2**63), 2**63 - 1)
    return response


def test_responses_with_every_kind_of_value(pb):
    Response = pb.current.HeartbeatResponse
    responses = [
        Response(),
        Response(task_id="t1", namespace="ns", workflow_id="wf", cmd=["ls", "-l"], operation=pb.current.Assign),
        Response(task_id="t1", operation=pb.current.Delete),
        Response(cmd=["sh", "-c", "echo \u00e9 \U0001f600", "", "\x00"], operation=1),
        Response(task_id="\u2028\u0085", namespace="\U0010ffff", operation=7),
        Response(operation=-1),
        Response(operation=INT32_MIN),
        Response(operation=INT32_MAX),
        Response(cmd=["x" * 100000]),
    ]
    payloads = [r.SerializeToString() for r in responses]
    assert_agent_reads_as_library(pb, payloads)
    decoded = agent_decodes(payloads)
    assert decoded[1]["render"] == (
        'HeartbeatResponse { task_id: "t1", namespace: "ns", workflow_id: "wf", '
        'cmd: ["ls", "-l"], operation: Assign }')
    assert decoded[4]["operation"] == 7 and decoded[4]["render"].endswith("operation: 7 }")


def test_fields_of_a_later_schema_are_skipped(pb):
    rng = random.Random(7)
    payloads = [random_next_response(pb, rng).SerializeToString() for _ in range(400)]
    full = pb.next.HeartbeatResponse(task_id="t", cmd=["a"], operation=1, attempt=-3, deadline=2**64 - 1,
                                     token=b"\xff\x00", flags=9, weights=[1, -1], offset=-2**63)
    full.extra.text = "x"
    full.extra.ratio = 0.5
    full.legacy.note = "n"
    full.legacy.inner.text = "y"
    full.legacy.deeper.level = -1
    payloads.append(full.SerializeToString())
    # Unknown fields first, known ones after: nothing may be lost behind them.
    payloads.append(full.SerializeToString() + pb.current.HeartbeatResponse(task_id="late").SerializeToString())
    assert_agent_reads_as_library(pb, payloads)


def test_concatenated_responses_merge_like_the_library(pb):
    # A message split across several encodings: strings and operation keep
    # the last value, cmd collects every element in order.
    rng = random.Random(99)
    payloads = []
    for _ in range(200):
        parts = [random_next_response(pb, rng).SerializeToString() for _ in range(rng.randint(2, 4))]
        payloads.append(b"".join(parts))
    assert_agent_reads_as_library(pb, payloads)


def test_input_the_library_refuses_is_refused(pb):
    refused = ["0a05616263", "0a01ff", "4b54", "0e", "22", "28ffffffffffffffffffff01"]
    for text, decoded in zip(refused, agent_decodes([bytes.fromhex(t) for t in refused])):
        with pytest.raises(Exception):
            pb.current.HeartbeatResponse.FromString(bytes.fromhex(text))
        assert decoded["error"].startswith("failed to decode Protobuf message: "), (text, decoded)
