#!/usr/bin/python3
"""The soak's executor: a small, fast stand-in for velmora-executor that
misbehaves on purpose.

The bridge starts it as `velmora-executor --executor-registration-addr ADDR
--id N` (the soak puts it first on PATH). It connects back and, for every
request, draws what to do: mostly answer after a short sleep, sometimes
answer with an odd phase, send garbage, never answer, die, or close the
connection. Every command is `soak-task <task_id>`.

Environment:
  SOAK_EXECUTOR_LOG    file that receives one JSON object per line:
                       {"e": "start", "pid", "id"} and
                       {"e": "request", "pid", "id", "task", "act"}
                       (written before the act, so a death is recorded too)
  SOAK_SEED            seed of the draws (mixed with the id and pid)
  SOAK_MAX_SLEEP       longest sleep before a normal answer, seconds (0.25)
  SOAK_FAULT_RATE      scale of every fault probability (1.0); 0 answers always
"""

import json
import os
import random
import resource
import signal
import socket
import struct
import sys
import time
from pathlib import Path

# The wire format and the tie to the bridge's life are the e2e fake's; this
# script is linked into place, so its real location finds them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from fake_executor import decode_request, die_with_parent, read_frame  # noqa: E402
from fake_executor import encode_response as response  # noqa: E402

MAX_FRAME = 8_388_608

# What to do with a request, and how often (before SOAK_FAULT_RATE).
FAULTS = [
    ("odd_phase", 0.04),      # answer a phase other than 6, with a reason
    ("large_reason", 0.01),   # answer with a reason of a few hundred kilobytes
    ("slow", 0.02),           # answer after several report periods
    ("garbage", 0.03),        # a frame or payload the bridge must refuse
    ("never_answer", 0.015),  # keep the connection, say nothing
    ("die", 0.03),            # exit or be killed by a signal mid-task
    ("close", 0.015),         # close the connection and exit
]

ODD_PHASES = [7, 0, -1, 1, 2, 4, 8, 42, 2147483647, -2147483648]

GARBAGE = [
    struct.pack(">I", MAX_FRAME + 1),                                  # frame over the limit
    struct.pack(">I", 5) + struct.pack("<i", 6) + b"\x02",             # bad option tag
    struct.pack(">I", 3) + b"abc",                                     # payload too short
    struct.pack(">I", 17) + struct.pack("<i", 6) + b"\x01" + struct.pack("<Q", 100) + b"abcd",  # reason cut
    struct.pack(">I", 15) + struct.pack("<i", 6) + b"\x01" + struct.pack("<Q", 2) + b"\xc3\x28",  # not UTF-8
    struct.pack(">I", 5) + struct.pack("<i", 6),                       # frame cut, then close
    struct.pack(">I", 5) + b"\x06\x00",                                # frame cut, then stay silent
]


def log(record: dict) -> None:
    path = os.environ.get("SOAK_EXECUTOR_LOG")
    if not path:
        return
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (json.dumps(record) + "\n").encode())
    finally:
        os.close(fd)


def read_request(sock):
    """The next command, or None when the connection ends."""
    payload = read_frame(sock)
    return None if payload is None else decode_request(payload)


def draw(rng: random.Random, rate: float) -> str:
    roll = rng.random()
    for act, probability in FAULTS:
        roll -= probability * rate
        if roll < 0:
            return act
    return "answer"


def stay_silent(sock) -> None:
    """Reads until the bridge closes the connection or kills us."""
    while True:
        try:
            if not sock.recv(65536):
                return
        except OSError:
            return


def serve(sock, executor_id: str, rng: random.Random, rate: float, max_sleep: float) -> None:
    while True:
        try:
            cmd = read_request(sock)
        except OSError:
            return
        if cmd is None:
            return
        task = cmd[1] if len(cmd) > 1 else ""
        if "--reason-bytes" in cmd:
            # The soak's memory probe: answer at once, with a reason this long.
            size = int(cmd[cmd.index("--reason-bytes") + 1])
            log({"e": "request", "pid": os.getpid(), "id": executor_id, "task": task, "act": "answer"})
            sock.sendall(response(6, "p" * size))
            continue
        act = draw(rng, rate)
        log({"e": "request", "pid": os.getpid(), "id": executor_id, "task": task, "act": act})
        if act == "answer":
            time.sleep(rng.uniform(0, max_sleep))
            sock.sendall(response(6, None if rng.random() < 0.5 else f"done {task}"))
        elif act == "odd_phase":
            time.sleep(rng.uniform(0, max_sleep))
            sock.sendall(response(rng.choice(ODD_PHASES), f"odd phase for {task} \u00e9\u4e2d"))
        elif act == "large_reason":
            sock.sendall(response(6, f"large {task} " + "r" * rng.randrange(100_000, 400_000)))
        elif act == "slow":
            time.sleep(rng.uniform(2.0, 4.0))
            sock.sendall(response(6, f"slow {task}"))
        elif act == "garbage":
            index = rng.randrange(len(GARBAGE))
            sock.sendall(GARBAGE[index])
            if index == len(GARBAGE) - 1:
                stay_silent(sock)
                return
            if index == len(GARBAGE) - 2:
                return
        elif act == "never_answer":
            stay_silent(sock)
            return
        elif act == "die":
            time.sleep(rng.uniform(0, max_sleep))
            how = rng.randrange(3)
            if how == 0:
                os._exit(rng.choice([1, 2, 101]))
            os.kill(os.getpid(), signal.SIGKILL if how == 1 else signal.SIGSEGV)
        elif act == "close":
            return


def main(argv) -> int:
    die_with_parent()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # the SIGSEGV death leaves no core file
    if len(argv) != 5 or argv[1] != "--executor-registration-addr" or argv[3] != "--id":
        sys.stderr.write(f"soak executor: unexpected command line {argv!r}\n")
        return 2
    address, executor_id = argv[2], argv[4]
    seed = os.environ.get("SOAK_SEED", "0")
    rng = random.Random(f"{seed}-{executor_id}-{os.getpid()}")
    rate = float(os.environ.get("SOAK_FAULT_RATE", "1"))
    max_sleep = float(os.environ.get("SOAK_MAX_SLEEP", "0.25"))
    log({"e": "start", "pid": os.getpid(), "id": executor_id})
    host, _, port = address.rpartition(":")
    sock = socket.create_connection((host, int(port)))
    serve(sock, executor_id, rng, rate, max_sleep)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
