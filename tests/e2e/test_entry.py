"""The entry of velmora-bridge as an operator meets it: help, usage errors and
a log filter with a bad piece."""

import pytest

from conftest import free_port

OPTION_LINES = [
    "-e, --executor-registration-addr <EXECUTOR_REGISTRATION_ADDR>",
    "-f, --brenlock-url <BRENLOCK_URL>",
    "-q, --queue-id <QUEUE_ID>",
    "-i, --heartbeat-interval-seconds <HEARTBEAT_INTERVAL_SECONDS>",
    "-t, --task-status-report-interval-seconds <TASK_STATUS_REPORT_INTERVAL_SECONDS>",
    "-l, --last-ack-grace-period-seconds <LAST_ACK_GRACE_PERIOD_SECONDS>",
    "-p, --parallelism <PARALLELISM>",
    "-b, --backlog-length <BACKLOG_LENGTH>",
    "-r, --fast-register-dir-override <FAST_REGISTER_DIR_OVERRIDE>",
    "-h, --help",
]


def usage_error(message: str, program: str = "velmora-bridge") -> list:
    return [f"error: {message}", "", f"Usage: {program} [OPTIONS]", "", "For more information, try '--help'."]


def test_help_goes_to_stdout_before_the_log_filter_is_read(bridge):
    proc = bridge("--queue-id", "q", "--help", "--bogus", env={"VELMORA_LOG": "velmora_bridge=loud"})
    assert proc.wait_exit() == 0
    proc.kill()
    out = proc.lines("stdout")
    assert out[:3] == ["brenlock worker", "", "Usage: velmora-bridge [OPTIONS]"]
    listed = [line.strip() for line in out if line.startswith("  -")]
    assert listed == OPTION_LINES
    assert "          endpoint url for brenlock service [default: http://127.0.0.1:15605]" in out
    assert "          number of tasks to buffer before dropping assignments [default: 5]" in out
    assert proc.lines("stderr") == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["--bogus"], "unexpected argument '--bogus' found"),
        (["stray", "--help"], "unexpected argument 'stray' found"),
        (["-q"], "a value is required for '--queue-id <QUEUE_ID>' but none was supplied"),
        (["-qa", "--queue-id=b"], "the argument '--queue-id <QUEUE_ID>' cannot be used multiple times"),
        (["-p", "2x"], "invalid value '2x' for '--parallelism <PARALLELISM>': invalid digit found in string"),
        (
            ["--backlog-length=18446744073709551616"],
            "invalid value '18446744073709551616' for '--backlog-length <BACKLOG_LENGTH>': "
            "number too large to fit in target type",
        ),
        (
            ["-l", ""],
            "invalid value '' for '--last-ack-grace-period-seconds <LAST_ACK_GRACE_PERIOD_SECONDS>': "
            "cannot parse integer from empty string",
        ),
        (
            ["-i", "0"],
            "invalid value '0' for '--heartbeat-interval-seconds <HEARTBEAT_INTERVAL_SECONDS>': must be at least 1",
        ),
    ],
)
def test_usage_error_goes_to_stderr_with_status_2(bridge, args, message):
    # A registration address that would be bound if anything started.
    proc = bridge("-e", f"127.0.0.1:{free_port()}", *args, env={"VELMORA_LOG": "trace"})
    assert proc.wait_exit() == 2
    proc.kill()
    assert proc.lines("stderr") == usage_error(message)
    assert proc.lines("stdout") == []


def test_usage_line_falls_back_to_worker_for_a_non_utf8_program_name(bridge):
    proc = bridge("--bogus", argv0=b"/opt/\xffbridge")
    assert proc.wait_exit() == 2
    proc.kill()
    assert proc.lines("stderr") == usage_error("unexpected argument '--bogus' found", program="worker")


def test_bad_log_filter_piece_is_reported_and_skipped(bridge):
    proc = bridge(
        "--executor-registration-addr",
        f"127.0.0.1:{free_port()}",
        "--brenlock-url",
        f"http://127.0.0.1:{free_port()}",
        "--parallelism",
        "0",
        env={"VELMORA_LOG": "velmora_bridge=info,velmora_bridge::task=loud"},
    )
    proc.wait_for_line(r"^ignoring `velmora_bridge::task=loud`: ", stream="stderr")
    # The bridge may run on (reconnecting for ever) or have returned; either
    # way the piece is reported exactly once and start-up went on.
    if proc.is_running():
        proc.kill()
    else:
        assert proc.wait_exit() == 0
        proc.kill()
    ignoring = [line for line in proc.lines("stderr") if line.startswith("ignoring ")]
    assert ignoring == [
        "ignoring `velmora_bridge::task=loud`: invalid level 'loud': "
        "expected trace, debug, info, warn, error, off or a digit 0-5"
    ]
